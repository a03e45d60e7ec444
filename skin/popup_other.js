// Kelmor's pop-ups for thread pages. Hovering a reply anchor shows the res it
// points at (or says that res is not on this page), hovering an ID lists that
// poster's res on the page, hovering an image link shows the image and a video
// link a link to open the video. Pop-ups nest, stay inside the window, and
// close a moment after the pointer has left both them and their link.
// Plain ES5, so older browsers run it too. Every browser class loads this
// file; the Firefox class loads popup_firefox.js after it for what its pages
// need on top, so that file relies on b2rPopup as defined here.
var b2rPopup = (function () {
    var kCloseDelayMs = 300;
    var kMaxRes = 100;      // res copied into one pop-up at most
    var kMaxNumbers = 50;   // numbers taken from one anchor such as >>10-40
    var kEdge = 4;          // pixels kept free at the window's edges
    var kNotOnPage = '\u3053\u306e\u30da\u30fc\u30b8\u306b\u306f\u3042\u308a\u307e\u305b\u3093'; // このページにはありません
    var kNoIdRes = '\u3053\u306eID\u306e\u30ec\u30b9\u306f\u3053\u306e\u30da\u30fc\u30b8\u306b\u3042\u308a\u307e\u305b\u3093'; // このIDのレスはこのページにありません
    var kImageFailed = '\u753b\u50cf\u3092\u8aad\u307f\u8fbc\u3081\u307e\u305b\u3093\u3067\u3057\u305f'; // 画像を読み込めませんでした
    var kOpenVideo = '\u52d5\u753b\u3092\u958b\u304f'; // 動画を開く

    var boxes = [];         // open pop-ups; boxes[n] has level n
    var closeTimer = null;
    var closeLevel = 0;     // the pending close removes boxes from this level on

    function sourceOf(event) {
        return event.currentTarget || event.srcElement || null;
    }

    // The level of the pop-up that holds `node`, or -1 for the page itself.
    function levelOf(node) {
        while (node) {
            if (node.b2rLevel !== undefined)
                return node.b2rLevel;
            node = node.parentNode;
        }
        return -1;
    }

    function closeFrom(level) {
        while (boxes.length > level) {
            var box = boxes.pop();
            if (box.parentNode)
                box.parentNode.removeChild(box);
        }
    }

    function cancelClose() {
        if (closeTimer !== null) {
            clearTimeout(closeTimer);
            closeTimer = null;
        }
    }

    // The pointer went somewhere at level-1: every box from `level` on goes,
    // unless the pointer comes back in time.
    function scheduleClose(level) {
        cancelClose();
        if (boxes.length <= level)
            return;
        closeLevel = level;
        closeTimer = setTimeout(function () {
            closeTimer = null;
            closeFrom(level);
        }, kCloseDelayMs);
    }

    // The pointer is inside the box of `level`: that box and its parents stay.
    function keep(level) {
        if (closeTimer !== null && closeLevel <= level) {
            cancelClose();
            scheduleClose(level + 1);
        }
    }

    function relatedOf(event) {
        return event.relatedTarget || event.toElement || null;
    }

    function place(box, point) {
        var doc = document.documentElement;
        var scrollX = window.pageXOffset || doc.scrollLeft || 0;
        var scrollY = window.pageYOffset || doc.scrollTop || 0;
        var viewW = doc.clientWidth || window.innerWidth;
        var viewH = doc.clientHeight || window.innerHeight;
        var w = box.offsetWidth, h = box.offsetHeight;
        var left = point.x + 12;
        if (left + w > viewW - kEdge)
            left = viewW - kEdge - w;
        if (left < kEdge)
            left = kEdge;
        var top = point.y + 16;
        if (top + h > viewH - kEdge)
            top = point.y - 8 - h;  // no room below the pointer: above it
        if (top < kEdge)
            top = kEdge;
        box.style.left = (left + scrollX) + 'px';
        box.style.top = (top + scrollY) + 'px';
    }

    // Opens a pop-up for the link under the pointer, filled by fill(box, link).
    function open(event, fill) {
        var src = sourceOf(event);
        if (!src || !document.body)
            return null;
        var level = levelOf(src) + 1;
        cancelClose();
        if (boxes[level] && boxes[level].b2rSource === src) {
            closeFrom(level + 1);  // back on the same link: keep its box
            return boxes[level];
        }
        closeFrom(level);
        var box = document.createElement('div');
        box.className = 'b2rPopup';
        box.b2rLevel = level;
        box.b2rSource = src;
        box.style.left = '0px';
        box.style.top = '0px';
        box.style.visibility = 'hidden';
        var point = { x: event.clientX, y: event.clientY };
        box.b2rPoint = point;
        fill(box, src);
        box.onmouseover = function () {
            keep(level);
        };
        box.onmouseout = function (e) {
            var to = relatedOf(e || window.event);
            if (to && box.contains(to))
                return;
            scheduleClose(levelOf(to) + 1);
        };
        document.body.appendChild(box);
        boxes.push(box);
        place(box, point);
        box.style.visibility = 'visible';
        return box;
    }

    function addNote(box, text) {
        var p = document.createElement('div');
        p.className = 'b2rPopupNote';
        p.appendChild(document.createTextNode(text));
        box.appendChild(p);
    }

    function addHead(box, text) {
        var p = document.createElement('div');
        p.className = 'b2rPopupHead';
        p.appendChild(document.createTextNode(text));
        box.appendChild(p);
    }

    // A copy of a res of the page, without its id so the page keeps one of each.
    function copyRes(res) {
        var copy = res.cloneNode(true);
        copy.removeAttribute('id');
        return copy;
    }

    function textOf(node) {
        return node.textContent !== undefined ? node.textContent : node.innerText;
    }

    // The res numbers an anchor text names: >>12, >>12-15, >>3,7 (full-width
    // digits too).
    function anchorNumbers(text) {
        text = String(text).replace(/[\uff10-\uff19]/g, function (c) {
            return String.fromCharCode(c.charCodeAt(0) - 0xfee0);
        });
        var out = [];
        var parts = text.replace(/^[^0-9]+/, '').split(/[,\uff0c]/);
        for (var i = 0; i < parts.length && out.length < kMaxNumbers; i++) {
            var m = /^\s*(\d+)(?:\s*[-\u30fc\uff0d]\s*(\d+))?/.exec(parts[i]);
            if (!m)
                continue;
            var from = parseInt(m[1], 10);
            var to = m[2] ? parseInt(m[2], 10) : from;
            if (to < from) {
                var t = from;
                from = to;
                to = t;
            }
            for (var n = from; n <= to && out.length < kMaxNumbers; n++)
                out.push(n);
        }
        return out;
    }

    function fillRes(box, link) {
        var numbers = anchorNumbers(textOf(link));
        var missing = [];
        for (var i = 0; i < numbers.length; i++) {
            var res = document.getElementById('res' + numbers[i]);
            if (res && levelOf(res) === -1)
                box.appendChild(copyRes(res));
            else
                missing.push(numbers[i]);
        }
        if (numbers.length === 0 || missing.length > 0)
            addNote(box, '>>' + missing.join(',') + ' ' + kNotOnPage);
    }

    function hasClass(node, name) {
        return (' ' + (node.className || '') + ' ').indexOf(' ' + name + ' ') !== -1;
    }

    function closestWithClass(node, name) {
        while (node && node.nodeType === 1) {
            if (hasClass(node, name))
                return node;
            node = node.parentNode;
        }
        return null;
    }

    // The "id_..." class inside an ID span names the poster.
    function idClassOf(span) {
        var inner = span.getElementsByTagName('span');
        for (var i = 0; i < inner.length; i++) {
            var names = String(inner[i].className || '').split(/\s+/);
            for (var j = 0; j < names.length; j++)
                if (names[j].indexOf('id_') === 0)
                    return names[j];
        }
        return null;
    }

    function fillId(box, span) {
        var idClass = idClassOf(span);
        if (!idClass)
            return;
        var marks = document.getElementsByClassName(idClass);
        var found = [];
        for (var i = 0; i < marks.length && found.length < kMaxRes; i++) {
            // Only the res headers count: a message that quotes the ID is not
            // that poster's res.
            if (!closestWithClass(marks[i], 'resHeader'))
                continue;
            var res = closestWithClass(marks[i], 'resContainer');
            if (res && levelOf(res) === -1 && found.indexOf(res) === -1)
                found.push(res);
        }
        addHead(box, 'ID:' + idClass.substring(3) + ' (' + found.length + ')');
        if (found.length === 0)
            addNote(box, kNoIdRes);
        for (var k = 0; k < found.length; k++)
            box.appendChild(copyRes(found[k]));
    }

    function fillImage(box, link) {
        var img = document.createElement('img');
        img.alt = link.href;
        img.onload = function () {
            if (box.parentNode)
                place(box, box.b2rPoint);
        };
        img.onerror = function () {
            if (img.parentNode)
                img.parentNode.removeChild(img);
            addNote(box, kImageFailed);
            if (box.parentNode)
                place(box, box.b2rPoint);
        };
        img.src = link.href;
        box.appendChild(img);
    }

    function fillVideo(box, link) {
        var p = document.createElement('div');
        p.appendChild(document.createTextNode(kOpenVideo + ': '));
        var a = document.createElement('a');
        a.href = link.href;
        a.target = '_blank';
        a.appendChild(document.createTextNode(link.href));
        p.appendChild(a);
        box.appendChild(p);
    }

    function mouseOut(event) {
        var src = sourceOf(event);
        var to = relatedOf(event);
        if (src && to && src.contains && src.contains(to))
            return;  // still on the same link
        scheduleClose(levelOf(to) + 1);
    }

    function handler(fill) {
        return {
            mouseOver: function (event) {
                open(event || window.event, fill);
            }
        };
    }

    if (document.addEventListener) {
        document.addEventListener('keydown', function (e) {
            if (e.keyCode === 27)
                closeFrom(0);
        }, false);
    }

    return {
        mouseOut: function (event) {
            mouseOut(event || window.event);
        },
        resPopup: handler(fillRes),
        idPopup: handler(fillId),
        imagePopup: handler(fillImage),
        videoPopup: handler(fillVideo),
        closeAll: function () {
            cancelClose();
            closeFrom(0);
        },
        anchorNumbers: anchorNumbers
    };
})();
