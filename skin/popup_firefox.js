// What Kelmor's thread pages for Firefox need on top of the pop-ups. The head
// file of the Firefox class loads popup_other.js first (b2rPopup: the res, ID,
// image and video pop-ups) and this file after it, both deferred so they run
// in that order; only this part differs, so it alone lives here.
//
// Pages built for Firefox mark image and video links with the class "outLink"
// instead of a target window, and their reply anchors point at the res that
// holds them. A click on such a link opens it in a new window; a click on a
// reply anchor jumps to the res it names when that res is on the page. On a
// touch screen popup_other.js takes the first tap on a link for its pop-up
// (and stops that click), so the jump and the new window come with the
// second tap.
// Plain ES5, like popup_other.js.
(function () {
    if (!document.addEventListener)
        return;
    function closestLink(node) {
        while (node && node.nodeType !== 1)
            node = node.parentNode;
        while (node && node.tagName !== 'A')
            node = node.parentNode;
        return node;
    }
    document.addEventListener('click', function (e) {
        if (e.button !== 0 || e.ctrlKey || e.shiftKey || e.metaKey || e.altKey)
            return;
        var a = closestLink(e.target);
        if (!a)
            return;
        var cls = ' ' + (a.className || '') + ' ';
        if (cls.indexOf(' outLink ') !== -1) {
            e.preventDefault();
            window.open(a.href, '_blank');
            return;
        }
        // A head file that loads this script without popup_other.js leaves
        // b2rPopup undefined; the anchor then keeps its plain in-page jump.
        if (cls.indexOf(' resPointer ') !== -1 && typeof b2rPopup === 'object') {
            var numbers = b2rPopup.anchorNumbers(a.textContent);
            if (numbers.length > 0 && document.getElementById('res' + numbers[0])) {
                e.preventDefault();
                b2rPopup.closeAll();
                location.hash = '#res' + numbers[0];
            }
        }
    }, false);
})();
