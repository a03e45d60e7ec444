// The skin scripts' pure parts, run in node with the placeholders filled as
// the proxy fills them: the links that kelmorsrvip writes for each kind of
// trace row, and the res numbers that a reply anchor names.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const skin = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'skin');

// Runs the named scripts in one context, in order, as a page's head loads them.
function load(names, server, folder) {
    const written = [];
    const sandbox = { document: { write: (s) => written.push(s) }, window: {}, written };
    vm.createContext(sandbox);
    for (const name of [].concat(names)) {
        const text = fs.readFileSync(path.join(skin, name), 'latin1')
            .replaceAll('KELMOR_SERVER_IP', server).replaceAll('KELMOR_SERVER_PATH', folder);
        vm.runInContext(text, sandbox, { filename: name });
    }
    return sandbox;
}

const trace = load('kelmorserver.js', '192.168.1.20', '192.168.1.31');
const cases = [
    ['/wlog', '/news.bbs.test/demo/1765000001.dat', '12', 'datlog',
     '<a class="kelmorTrace datlog" href="http://192.168.1.20:1121/wlog/192.168.1.31/news.bbs.test/demo/1765000001.dat" target="_trace_dat" title="\u4fdd\u5b58\u3057\u305f\u30b9\u30ec\u30c3\u30c9">12</a>'],
    ['/wlog', '/news.bbs.test/demo/1765000001.txt', '3', 'txtlog',
     '<a class="kelmorTrace txtlog" href="http://192.168.1.20:1121/wlog/192.168.1.31/news.bbs.test/demo/1765000001.txt" target="_trace_txt" title="\u81ea\u5206\u306e\u66f8\u304d\u8fbc\u307f">3</a>'],
    ['/wlog', '/tracelog/tracelog_chd0002.log', 'tracelog_chd0002.log', 'logko',
     '<a class="kelmorTrace logko" href="http://192.168.1.20:1121/wlog/192.168.1.31/tracelog/tracelog_chd0002.log" target="_self" title="\u5c65\u6b74\u306e\u76ee\u6b21">tracelog_chd0002.log</a>'],
    ['/wlog', '/tracelog/tracelog_000000001.log', 'tracelog_000000001.log', 'logmain',
     '<a class="kelmorTrace logmain" href="http://192.168.1.20:1121/wlog/192.168.1.31/tracelog/tracelog_000000001.log" target="_self" title="\u5c65\u6b74">tracelog_000000001.log</a>'],
    // Unknown kinds and markup in the arguments stay harmless.
    ['/wlog', '/a"b.dat', '<b>', 'other"',
     '<a class="kelmorTrace other&quot;" href="http://192.168.1.20:1121/wlog/192.168.1.31/a&quot;b.dat" target="_blank" title="">&lt;b&gt;</a>'],
];
for (const [base, p, text, kind, want] of cases) {
    trace.written.length = 0;
    trace.kelmorsrvip(base, p, text, kind);
    assert.deepEqual(trace.written, [want], kind);
}

// The scripts each browser class's head file loads, in its order.
function headScripts(file) {
    const head = fs.readFileSync(path.join(skin, file), 'latin1');
    return Array.from(head.matchAll(/<script src="[^"]*\/skin\/([^"]+)" defer/g), (m) => m[1]);
}
const classes = {
    other: headScripts('header_other.txt'),
    ie: headScripts('header_ie.txt'),
    firefox: headScripts('header_firefox.txt'),
};
assert.deepEqual(classes.other, ['popup_other.js'], 'header_other.txt');
assert.deepEqual(classes.ie, ['popup_other.js'], 'header_ie.txt');
// popup_firefox.js adds to b2rPopup, so popup_other.js must come first.
assert.deepEqual(classes.firefox, ['popup_other.js', 'popup_firefox.js'], 'header_firefox.txt');

for (const [name, scripts] of Object.entries(classes)) {
    const popup = load(scripts, '127.0.0.1', '127.0.0.1').b2rPopup;
    for (const handler of ['resPopup', 'idPopup', 'imagePopup', 'videoPopup'])
        assert.equal(typeof popup[handler].mouseOver, 'function', `${name} ${handler}`);
    assert.equal(typeof popup.mouseOut, 'function', name);
    const numbers = [
        ['>>12', [12]],
        ['>>12-15', [12, 13, 14, 15]],
        ['>>15-12', [12, 13, 14, 15]],
        ['>>3,7', [3, 7]],
        ['>>\uff11\uff12', [12]],          // full-width digits
        ['>>1-100000', Array.from({ length: 50 }, (_, i) => i + 1)],  // capped
        ['>>', []],
        ['>>abc', []],
    ];
    for (const [text, want] of numbers)
        assert.deepEqual(Array.from(popup.anchorNumbers(text)), want, `${name} ${text}`);
}

// The pop-ups live in popup_other.js alone: popup_firefox.js leaves b2rPopup to
// it, and on its own it loads without an error.
const firefoxAlone = load('popup_firefox.js', '127.0.0.1', '127.0.0.1');
assert.equal(firefoxAlone.b2rPopup, undefined, 'popup_firefox.js does not define b2rPopup');
console.log('skin scripts: all checks passed');
