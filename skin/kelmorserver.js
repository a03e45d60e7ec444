// Links of the visit trace tables. Each trace row calls kelmorsrvip while the
// page loads (or, as the log browser serves it, carries a mark that
// kelmorTraceLinks turns into the link); the link leads into the log browser
// of the client's own folder. Kelmor fills its address and the client's folder into
// the two variables below when it serves this file.
//
//   base  "/wlog", the log browser
//   path  the file below the client's folder, beginning with "/"
//   text  what the link shows: a res count, a post count or a file name
//   kind  "datlog" stored thread, "txtlog" own posts, "logko" an index file
//         of the trace, "logmain" a page file of the trace
var kelmorServerBase = 'http://KELMOR_SERVER_IP:1121';
var kelmorServerFolder = 'KELMOR_SERVER_PATH';

function kelmorEscape(text) {
    return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;')
        .replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// The address that a trace row's link opens.
function kelmorsrvipHref(base, path) {
    return kelmorServerBase + base + '/' + kelmorServerFolder + path;
}

// The link of one trace row as HTML text.
function kelmorsrvipHtml(base, path, text, kind) {
    var windows = {
        datlog: '_trace_dat',  // stored threads open beside the trace
        txtlog: '_trace_txt',
        logko: '_self',        // index and page files replace the table
        logmain: '_self'
    };
    var titles = {
        datlog: '\u4fdd\u5b58\u3057\u305f\u30b9\u30ec\u30c3\u30c9',  // 保存したスレッド
        txtlog: '\u81ea\u5206\u306e\u66f8\u304d\u8fbc\u307f',          // 自分の書き込み
        logko: '\u5c65\u6b74\u306e\u76ee\u6b21',                          // 履歴の目次
        logmain: '\u5c65\u6b74'                                           // 履歴
    };
    var target = windows.hasOwnProperty(kind) ? windows[kind] : '_blank';
    var title = titles.hasOwnProperty(kind) ? titles[kind] : '';
    return '<a class="kelmorTrace ' + kelmorEscape(kind) + '" href="' +
           kelmorEscape(kelmorsrvipHref(base, path)) + '" target="' + target +
           '" title="' + title + '">' + kelmorEscape(text) + '</a>';
}

function kelmorsrvip(base, path, text, kind) {
    document.write(kelmorsrvipHtml(base, path, text, kind));
}

// The log browser serves its tables without inline script: each call of a
// trace row comes as <span class="kelmorsrvip" data-base data-path data-text
// data-kind>, and becomes its link once the table is there.
function kelmorTraceLinks() {
    var marks = document.querySelectorAll('span.kelmorsrvip');
    for (var i = 0; i < marks.length; i++) {
        var m = marks[i];
        m.outerHTML = kelmorsrvipHtml(m.getAttribute('data-base'), m.getAttribute('data-path'),
                                      m.getAttribute('data-text'), m.getAttribute('data-kind'));
    }
}

if (typeof document !== 'undefined' && document.addEventListener) {
    if (document.readyState === 'loading')
        document.addEventListener('DOMContentLoaded', kelmorTraceLinks);
    else
        kelmorTraceLinks();
}
