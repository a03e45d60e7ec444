// Kelmor's pop-ups for thread pages. Hovering a reply anchor shows the res it
// points at (or says that res is not on this page), hovering an ID lists that
// poster's res on the page, hovering an image link shows the image and a video
// link a link to open the video. Pop-ups nest, stay inside the window, and
// close a moment after the pointer has left both them and their link.
// The same pop-ups open from the keyboard (when a link gets the focus) and by
// touch (the first tap on a link opens its pop-up, a second tap follows the
// link); Escape, leaving the focus or a tap elsewhere closes them. The ID
// value after "ID:" is a target too, and a page that marks where the new res
// begin opens there.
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

    // Opens a pop-up for the link `src`, filled by fill(box, src), near the
    // point (window coordinates) where the pointer is or the link lies.
    function openFor(src, point, fill) {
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

    // Opens a pop-up for the link under the pointer.
    function open(event, fill) {
        return openFor(sourceOf(event), { x: event.clientX, y: event.clientY }, fill);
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

    // The "id_..." class inside an ID span names the poster; the value after
    // the span (see markIdValues) asks the span before it.
    function idClassOf(span) {
        if (hasClass(span, 'resIDValue')) {
            span = span.previousSibling;
            if (!span || span.nodeType !== 1 || !hasClass(span, 'resID'))
                return null;
        }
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

    // The fill of the element that opens a pop-up, by its handler attribute;
    // null for every other element.
    var fills = [['resPopup', fillRes], ['idPopup', fillId], ['imagePopup', fillImage],
                 ['videoPopup', fillVideo]];
    function fillOf(node) {
        if (!node || node.nodeType !== 1 || !node.getAttribute)
            return null;
        var handler = String(node.getAttribute('onmouseover') || '');
        if (handler.indexOf('b2rPopup.') === -1)
            return null;
        for (var i = 0; i < fills.length; i++)
            if (handler.indexOf('b2rPopup.' + fills[i][0] + '.') !== -1)
                return fills[i][1];
        return null;
    }

    // The element around `node` that opens a pop-up, or null.
    function popupSource(node) {
        while (node && node.nodeType !== 1)
            node = node.parentNode;
        while (node && node.nodeType === 1) {
            if (fillOf(node))
                return node;
            node = node.parentNode;
        }
        return null;
    }

    // Where a pop-up opened without a pointer goes: under its link.
    function pointOf(src) {
        var r = src.getBoundingClientRect();
        return { x: r.left, y: r.bottom - 12 };
    }

    function openAt(src) {
        return openFor(src, pointOf(src), fillOf(src));
    }

    function isOpen(src) {
        for (var i = 0; i < boxes.length; i++)
            if (boxes[i].b2rSource === src)
                return true;
        return false;
    }

    // The ID after "ID:" is plain text beside the span that names it. Each
    // one gets a span of its own with the same handlers (kept by the copies
    // that pop-ups make) and a place in the tab order.
    function markIdValues(root) {
        var spans = root.getElementsByTagName('span');
        var labels = [];
        for (var i = 0; i < spans.length; i++)
            if (hasClass(spans[i], 'resID'))
                labels.push(spans[i]);
        for (var k = 0; k < labels.length; k++) {
            var text = labels[k].nextSibling;
            if (!text || text.nodeType !== 3)
                continue;
            var m = /^[^\s\u00a0]+/.exec(text.nodeValue);
            if (!m)
                continue;
            if (m[0].length < text.nodeValue.length)
                text.splitText(m[0].length);
            var value = document.createElement('span');
            value.className = 'resIDValue';
            value.setAttribute('onmouseover', 'b2rPopup.idPopup.mouseOver(event)');
            value.setAttribute('onmouseout', 'b2rPopup.mouseOut(event)');
            value.setAttribute('tabindex', '0');
            text.parentNode.insertBefore(value, text);
            value.appendChild(text);
        }
    }

    // A page that marks where the new res begin opens there, unless its
    // address names a place of its own. Images above the mark may still be
    // loading and push it down: when the page has loaded and the reader has
    // not scrolled meanwhile, it goes there once more.
    function showNewRes() {
        var mark = document.getElementById('kelmorNewRes');
        if (!mark || location.hash || !mark.scrollIntoView)
            return;
        mark.scrollIntoView();
        var placed = window.pageYOffset;
        if (window.addEventListener && document.readyState !== 'complete') {
            window.addEventListener('load', function () {
                if (window.pageYOffset === placed)
                    mark.scrollIntoView();
            }, false);
        }
    }

    var armed = null;          // the link whose pop-up the last tap opened
    var lastPointer = 'mouse'; // the kind of pointer that went down last
    var downInBox = false;     // ... and whether it went down inside a pop-up

    function closeAll() {
        cancelClose();
        closeFrom(0);
        armed = null;
    }

    if (document.addEventListener) {
        document.addEventListener('keydown', function (e) {
            downInBox = false;
            if (e.keyCode === 27)
                closeAll();
        }, false);

        document.addEventListener('focusin', function (e) {
            var src = popupSource(e.target);
            if (src && src === e.target)
                openAt(src);
        }, false);

        // The focus went elsewhere: the pop-ups it left go, unless it moved
        // into one of them.
        document.addEventListener('focusout', function (e) {
            if (!popupSource(e.target))
                return;
            var to = e.relatedTarget || null;
            if ((to && levelOf(to) !== -1) || downInBox)
                return;  // a click or tap inside a pop-up keeps it
            scheduleClose(0);
        }, false);

        function pointerDown(kind, target) {
            lastPointer = kind;
            downInBox = levelOf(target) !== -1;
            if (!popupSource(target) && levelOf(target) === -1)
                closeAll();  // a tap or click on the page itself
        }
        document.addEventListener('pointerdown', function (e) {
            pointerDown(e.pointerType || 'mouse', e.target);
        }, true);
        document.addEventListener('touchstart', function (e) {
            pointerDown('touch', e.target);
        }, true);
        document.addEventListener('mousedown', function (e) {
            if (!window.PointerEvent && lastPointer !== 'touch')
                pointerDown('mouse', e.target);
        }, true);

        // A tap on a link opens its pop-up instead of following the link; a
        // second tap on the same link while its pop-up is open follows it.
        document.addEventListener('click', function (e) {
            if (lastPointer !== 'touch')
                return;
            var src = popupSource(e.target);
            if (!src)
                return;
            if (armed === src && isOpen(src)) {
                armed = null;
                return;
            }
            e.preventDefault();
            if (e.stopPropagation)
                e.stopPropagation();
            if (!isOpen(src))
                openAt(src);
            armed = src;
        }, true);

        var ready = function () {
            markIdValues(document);
            showNewRes();
        };
        if (document.readyState === 'loading')
            document.addEventListener('DOMContentLoaded', ready, false);
        else
            ready();
    }

    return {
        mouseOut: function (event) {
            mouseOut(event || window.event);
        },
        resPopup: handler(fillRes),
        idPopup: handler(fillId),
        imagePopup: handler(fillImage),
        videoPopup: handler(fillVideo),
        closeAll: closeAll,
        anchorNumbers: anchorNumbers
    };
})();
