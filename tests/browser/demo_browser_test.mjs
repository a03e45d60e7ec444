// Kelmor in a real browser. Starts the demo (demo/run.sh: the demo BBS and the
// proxy), then headless Chromium set to the proxy's auto-config URL reads the
// demo board: a thread page with its pop-ups, the log browser with the links
// that kelmorsrvip writes, a post of our own, and the sorted thread list
// re-sorted by clicks. A screenshot of each step is kept.
//
// Environment: KELMOR_BIN (the built proxy, required), KELMOR_ARTIFACT_DIR
// (where screenshots go), CHROMIUM_BIN (/usr/bin/chromium), KELMOR_DEMO_PORT.
import path from 'node:path';
import { check, kStepLimitMs, runDemoTest } from './demo_session.mjs';

const kThread = 'http://news.bbs.test/test/read.cgi/demo/1765000001/';
const kLong = 'http://news.bbs.test/test/read.cgi/demo/1765000002/';
const kTraceMain = 'http://127.0.0.1:1121/wlog/127.0.0.1/tracelog/tracelog_main.log';
const kList = 'http://news.bbs.test/demo/subback.html?sort=0du0000';
const kRealThread = 'http://news.bbs.test/test/read.cgi/real/1765200001/';
const kRealList = 'http://news.bbs.test/real/subback.html?sort=0du0000';

let step = '';
let session = null;
const shot = (page, name) => session.shot(page, name);

// The box lies inside the page's visible area.
async function onScreen(page, locator) {
    const box = await locator.boundingBox();
    const view = page.viewportSize();
    return box !== null && box.x >= 0 && box.y >= 0 && box.x + box.width <= view.width + 1 &&
        box.y + box.height <= view.height + 1;
}

async function threadPage(page) {
    step = 'thread page';
    console.log(step);
    const reply = await page.goto(kThread);
    check(reply && reply.status() === 200, 'the thread page answers 200');
    const title = await page.locator('#h1Title').textContent();
    check(title.includes('Kelmor'), `the heading holds the thread title (${title.trim()})`);
    check(await page.locator('dl.resContainer').count() === 12, 'all 12 res are on the page');
    const styled = await page.locator('#h1Title').evaluate((e) => getComputedStyle(e).color);
    check(styled === 'rgb(187, 51, 51)', `the skin's style sheet applies (${styled})`);
    check(await page.evaluate(() => typeof b2rPopup === 'object'), 'the pop-up script is loaded');
    await shot(page, '01_thread.png');

    step = 'reply anchor pop-up';
    console.log(step);
    const anchor = page.locator('#res2 dd a', { hasText: '>>1' });
    await anchor.hover();
    const box = page.locator('.b2rPopup').first();
    await box.waitFor({ state: 'visible', timeout: kStepLimitMs });
    const text = await box.textContent();
    check(text.includes('Kelmor') && text.includes('ID:Kelm0rAa'), 'hovering >>1 shows res 1');
    check(await onScreen(page, box), 'the pop-up stays on screen');
    await shot(page, '02_popup_res.png');
    await page.mouse.move(3, 3);
    await page.locator('.b2rPopup').first().waitFor({ state: 'detached', timeout: kStepLimitMs });
    check(await page.locator('.b2rPopup').count() === 0, 'the pop-up closes when the pointer leaves');

    step = 'anchor to a res not on the page';
    console.log(step);
    await page.locator('#res6 dd a', { hasText: '>>100' }).hover();
    const note = page.locator('.b2rPopup .b2rPopupNote').first();
    await note.waitFor({ state: 'visible', timeout: kStepLimitMs });
    check((await note.textContent()).includes('\u3053\u306e\u30da\u30fc\u30b8\u306b\u306f'),
          'hovering >>100 says it is not on this page');
    await page.mouse.move(3, 3);
    await page.locator('.b2rPopup').first().waitFor({ state: 'detached', timeout: kStepLimitMs });

    step = 'ID pop-up';
    console.log(step);
    const id = page.locator('#res1 dt .resID');
    await id.hover();
    const idBox = page.locator('.b2rPopup').first();
    await idBox.waitFor({ state: 'visible', timeout: kStepLimitMs });
    const head = await idBox.locator('.b2rPopupHead').textContent();
    check(head === 'ID:Kelm0rAa (3)', `hovering the ID lists that poster's res (${head})`);
    check(await idBox.locator('dl.resContainer').count() === 3, 'three res are in the list');
    await shot(page, '03_popup_id.png');

    step = 'nested pop-up';
    console.log(step);
    // An anchor inside a pop-up opens a pop-up of its own; the first stays.
    await page.locator('#res9 dd a', { hasText: '>>1-3' }).hover();
    const range = page.locator('.b2rPopup').first();
    await range.waitFor({ state: 'visible', timeout: kStepLimitMs });
    check(await range.locator('dl.resContainer').count() === 3, 'hovering >>1-3 shows res 1 to 3');
    await range.locator('dl.resContainer').nth(1).locator('dd a', { hasText: '>>1' }).hover();
    await page.waitForFunction(() => document.querySelectorAll('.b2rPopup').length === 2,
                               null, { timeout: kStepLimitMs });
    check(await page.locator('.b2rPopup').count() === 2, 'an anchor inside a pop-up nests one more');
    await shot(page, '04_popup_nested.png');
    await page.mouse.move(3, 3);
    await page.waitForFunction(() => document.querySelectorAll('.b2rPopup').length === 0,
                               null, { timeout: kStepLimitMs });

    step = 'image pop-up';
    console.log(step);
    await page.locator('#res3 dd a', { hasText: 'sakura.png' }).hover();
    const img = page.locator('.b2rPopup img').first();
    await img.waitFor({ state: 'visible', timeout: kStepLimitMs });
    await page.waitForFunction(() => {
        const i = document.querySelector('.b2rPopup img');
        return i && i.complete && i.naturalWidth > 0;
    }, null, { timeout: kStepLimitMs });
    check(await img.evaluate((i) => i.naturalWidth) === 160, 'hovering an image link shows the image');
    check(await onScreen(page, page.locator('.b2rPopup').first()), 'the image pop-up stays on screen');
    await shot(page, '05_popup_image.png');
    await page.mouse.move(3, 3);
    await page.locator('.b2rPopup').first().waitFor({ state: 'detached', timeout: kStepLimitMs });

    step = 'video pop-up';
    console.log(step);
    await page.locator('#res4 dd a', { hasText: 'vid.test' }).hover();
    const link = page.locator('.b2rPopup a').first();
    await link.waitFor({ state: 'visible', timeout: kStepLimitMs });
    check((await link.getAttribute('href')) === 'http://www.vid.test/watch?v=kelmor-demo',
          'hovering a video link shows a link to the video');
    await shot(page, '06_popup_video.png');
    await page.mouse.move(3, 3);
}

async function postOwnRes(page) {
    step = 'posting';
    console.log(step);
    await page.goto(kThread);
    await page.locator('textarea[name=MESSAGE]').fill('browser test post >>1');
    await Promise.all([page.waitForNavigation(), page.locator('input[type=submit]').click()]);
    check((await page.content()).includes('\u66f8\u304d\u3053\u307f\u307e\u3057\u305f'),
          'the BBS confirms the post');
    await page.goto(kThread);
    check(await page.locator('dl.resContainer').count() === 13, 'the post is res 13 of the thread');
    check((await page.locator('#res13 dd').textContent()).includes('browser test post'),
          'res 13 is our post');
}

async function logBrowser(context, page) {
    step = 'log browser';
    console.log(step);
    await page.goto(kLong);  // a second thread in the history
    check(await page.locator('dl.resContainer').count() === 1000, 'the long thread shows 1000 res');

    const reply = await page.goto(kTraceMain);
    check(reply && reply.status() === 200, 'the trace main table answers');
    const index = page.locator('a.kelmorTrace.logko').first();
    check(await index.count() === 1, 'the main table links its index file');
    check((await index.getAttribute('href')) ===
          'http://127.0.0.1:1121/wlog/127.0.0.1/tracelog/tracelog.log',
          'the index link points into our own folder');
    await Promise.all([page.waitForNavigation(), index.click()]);
    const pageFile = page.locator('a.kelmorTrace.logmain').first();
    check((await pageFile.getAttribute('href')) ===
          'http://127.0.0.1:1121/wlog/127.0.0.1/tracelog/tracelog_000000001.log',
          'the index table links the first page file');
    await Promise.all([page.waitForNavigation(), pageFile.click()]);
    check(page.url().endsWith('/tracelog_000000001.log'), 'following the links reaches the visits');

    // Visit rows only: a styled table (styled_pages=1) has a row of header cells too.
    const rows = page.locator('table tr:has(td)');
    const count = await rows.count();
    check(count >= 4, `the table lists the visits (${count} rows)`);
    const newest = await rows.first().textContent();
    check(newest.includes('\u9577\u3044\u30b9\u30ec\u30c3\u30c9'), 'the newest visit comes first');
    const datLinks = page.locator('a.kelmorTrace.datlog[href$="/demo/1765000001.dat"]');
    check(await datLinks.count() >= 3, 'every visit of the thread has its stored-thread link');
    check((await datLinks.first().getAttribute('href')) ===
          'http://127.0.0.1:1121/wlog/127.0.0.1/news.bbs.test/demo/1765000001.dat',
          'the stored-thread link points into our own folder');
    check((await datLinks.first().textContent()) === '13', 'it shows the res count of the visit');
    const txtLink = page.locator('a.kelmorTrace.txtlog[href$="/demo/1765000001.txt"]').first();
    check((await txtLink.textContent()) === '1', 'the visit after our post links our one post');
    await shot(page, '07_log_browser.png');

    const [stored] = await Promise.all([context.waitForEvent('page'), datLinks.first().click()]);
    await stored.waitForLoadState();
    check(stored.url().endsWith('/wlog/127.0.0.1/news.bbs.test/demo/1765000001.dat'),
          'the link opens the stored thread beside the table');
    check(await stored.locator('dl.resContainer').count() === 13, 'the stored thread has its 13 res');
    await stored.locator('#res2 dd a', { hasText: '>>1' }).hover();
    await stored.locator('.b2rPopup').first().waitFor({ state: 'visible', timeout: kStepLimitMs });
    check(true, 'pop-ups work on the stored thread too');
    await shot(stored, '08_stored_thread.png');

    const [posts] = await Promise.all([context.waitForEvent('page'), txtLink.click()]);
    await posts.waitForLoadState();
    check((await posts.locator('pre').textContent()).includes('browser test post'),
          'the post link shows our post log');
    await stored.close();
    await posts.close();
}

// A phone-sized window: the page reflows instead of scrolling sideways.
async function phoneLayout(page) {
    step = 'phone layout';
    console.log(step);
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(kThread);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    check(wide <= 390, `the thread page fits a phone's width (${wide}px)`);
    await page.locator('#res2 dd a', { hasText: '>>1' }).hover();
    const box = page.locator('.b2rPopup').first();
    await box.waitFor({ state: 'visible', timeout: kStepLimitMs });
    check(await onScreen(page, box), 'a pop-up stays on a phone screen');
    await shot(page, '12_phone.png');
    await page.mouse.move(1, 1);
    await page.setViewportSize({ width: 1100, height: 800 });
}

// Firefox gets its own head file and, after the shared pop-ups, its own script:
// reply anchors point into the page and image links carry the class "outLink"
// in place of a target window.
async function firefoxPage(demo) {
    step = 'firefox class';
    console.log(step);
    const context = await demo.chromium.launchPersistentContext(path.join(demo.work, 'profile-ff'),
                                                               demo.browserOptions({
        userAgent: 'Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0',
    }));
    try {
        context.setDefaultTimeout(kStepLimitMs);
        const page = context.pages()[0] || await context.newPage();
        await page.goto(kThread);
        check(await page.locator('script[src$="/skin/popup_firefox.js"]').count() === 1,
              'the page loads popup_firefox.js');
        const order = await page.evaluate(() => Array.from(document.querySelectorAll('script[src]'),
                                                           (s) => s.src.replace(/^.*\/skin\//, '')));
        check(order.join() === 'popup_other.js,popup_firefox.js',
              `popup_other.js holds the pop-ups and loads first (${order.join()})`);
        const anchor = page.locator('#res12 dd a.resPointer', { hasText: '>>10' });
        check((await anchor.getAttribute('href')) === '#res12', 'anchors point into the page');
        await anchor.hover();
        await page.locator('.b2rPopup').first().waitFor({ state: 'visible' });
        const named = await page.locator('.b2rPopup').first().textContent();
        // "書き込み" is in the text of res 10.
        check(named.includes('\u66f8\u304d\u8fbc\u307f'),
              `hovering shows the res it names (${named.slice(0, 40)})`);
        await anchor.click();
        await page.waitForFunction(() => location.hash === '#res10');
        check(await page.evaluate(() => location.hash) === '#res10',
              'a click on >>10 jumps to res 10, not to the res that holds it');
        const image = page.locator('#res3 dd a.outLink');
        check(await image.getAttribute('target') === null, 'image links have no target window');
        const [opened] = await Promise.all([context.waitForEvent('page'), image.click()]);
        await opened.waitForLoadState();
        check(opened.url() === 'http://news.bbs.test/img/sakura.png',
              'a click on an outLink opens it in a new window');
        await shot(page, '13_firefox.png');
    } finally {
        await context.close().catch(() => {});
    }
}

// Position numbers of the sorted table, top to bottom, and their post counts.
async function tableRows(page) {
    return page.locator('tr:has(td.num)').evaluateAll((rows) => rows.map((r) => ({
        number: Number(r.querySelector('td.num').textContent),
        count: Number(r.children[3].textContent),
    })));
}

// The list's base element sends every link to the window named "body" (the
// board's right-hand frame): the first click opens that window, later clicks
// load into it.
async function follow(context, page, locator) {
    if (await page.evaluate(() => window.name === 'body')) {
        await Promise.all([page.waitForNavigation(), locator.click()]);
        return page;
    }
    const [next] = await Promise.all([context.waitForEvent('page'), locator.click()]);
    await next.waitForLoadState();
    return next;
}

async function threadList(context, page) {
    step = 'sorted thread list';
    console.log(step);
    await page.goto(kList);
    let rows = await tableRows(page);
    check(rows.length === 5, `the sorted view lists the 5 threads (${rows.length})`);
    check(rows.map((r) => r.number).join() === '1,2,3,4,5', 'state 0du0000: position order, smaller first');
    const readCell = page.locator('tr:has(td.num)').filter({ hasText: 'Kelmor' }).locator('td').nth(4);
    check((await readCell.textContent()) === '13', 'the welcome thread shows 13 res read');
    await shot(page, '09_thread_list.png');

    // The post-count header: a td cell, or a th cell in a styled list (styled_pages=1).
    const total = (p) => p.locator('td a, th a', { hasText: /^\u7dcf/ });
    let list = await follow(context, page, total(page));
    check(list.url().includes('?sort=3'), 'a click on the post-count header makes it the active column');
    list = await follow(context, list, total(list));
    rows = await tableRows(list);
    const down = rows.map((r) => r.count);
    check(down.join() === [...down].sort((a, b) => b - a).join() && down[0] === 1010,
          `a second click sorts by post count, larger first (${down.join()})`);
    await shot(list, '10_thread_list_sorted.png');
    list = await follow(context, list, total(list));
    rows = await tableRows(list);
    const up = rows.map((r) => r.count);
    check(up.join() === [...up].sort((a, b) => a - b).join() && up[4] === 1010,
          `one more click turns the order (${up.join()})`);
    await shot(list, '11_thread_list_turned.png');
}

// A board written as an independent server of the same protocol writes it:
// anchors as plain text in the dat, a thread list of absolute links without a
// base element. The anchors pop up, and the list's rows open Kelmor's page.
async function realBoard(context, page) {
    step = 'plain-text anchors';
    console.log(step);
    await page.goto(kRealThread);
    check(await page.locator('dl.resContainer').count() === 3, 'the plain board\'s thread has 3 res');
    const anchor = page.locator('#res2 dd a', { hasText: '>>1' });
    check(await anchor.count() === 1, 'the plain >>1 of res 2 is a link');
    await anchor.hover();
    const box = page.locator('.b2rPopup').first();
    await box.waitFor({ state: 'visible', timeout: kStepLimitMs });
    check((await box.textContent()).includes('ID:Indep0Aa'), 'hovering the plain >>1 shows res 1');
    await shot(page, '14_plain_anchor.png');
    await page.mouse.move(3, 3);
    await page.locator('.b2rPopup').first().waitFor({ state: 'detached', timeout: kStepLimitMs });
    await page.locator('#res3 dd a', { hasText: '>>1-2' }).hover();
    const range = page.locator('.b2rPopup').first();
    await range.waitFor({ state: 'visible', timeout: kStepLimitMs });
    check(await range.locator('dl.resContainer').count() === 2, 'hovering the plain >>1-2 shows two res');
    await page.mouse.move(3, 3);
    await page.locator('.b2rPopup').first().waitFor({ state: 'detached', timeout: kStepLimitMs });
    check(await page.locator('#res3 dd a', { hasText: '\uff1e\uff1e1' }).count() === 1,
          'the full-width anchor is a link too');
    check(await page.locator('#res2 dd a').count() === 1, 'the telephone number of res 2 stays text');

    step = 'thread list with absolute links';
    console.log(step);
    await page.goto(kRealList);
    const row = page.locator('tr:has(td.num)').filter({ hasText: '\u6848\u5185' });  // 案内
    check(await row.count() === 1, 'the list has the thread\'s row');
    const link = row.locator('td.title a');
    check((await link.getAttribute('href')) === kRealThread, 'the row links the thread\'s read.cgi URL');
    check((await row.locator('td').nth(4).textContent()) === '3', 'the read column shows the 3 res read');
    await shot(page, '15_plain_list.png');
    const opened = await follow(context, page, link);
    await opened.locator('#h1Title').waitFor({ state: 'visible', timeout: kStepLimitMs });
    check(opened.url() === kRealThread, `the row opens the thread (${opened.url()})`);
    check(await opened.locator('dl.resContainer').count() === 3, 'it is Kelmor\'s thread page');
    if (opened !== page)
        await opened.close();

    // The board lets caches keep its dat for an hour; Kelmor's page of it is
    // asked for anew all the same, so a post shows at the next visit.
    step = 'fresh thread page after a post';
    console.log(step);
    await page.goto(kRealThread);
    await page.locator('textarea[name=MESSAGE]').fill('fresh page check >>1');
    await Promise.all([page.waitForNavigation(), page.locator('input[type=submit]').click()]);
    check((await page.content()).includes('\u66f8\u304d\u3053\u307f\u307e\u3057\u305f'),
          'the plain board confirms the post');
    const again = await page.goto(kRealThread);
    check((await again.headerValue('cache-control')) === 'no-cache', 'the thread page says no-cache');
    check((await again.headerValue('etag')) === null, 'the thread page has no ETag');
    check(await page.locator('dl.resContainer').count() === 4, 'the next visit shows the new res 4');
    check(await page.locator('#res4 dd a', { hasText: '>>1' }).count() === 1,
          'the plain anchor of the new res is a link');
}

runDemoTest('browser', 'browser', async (demo, context, page) => {
    session = demo;
    await threadPage(page);
    await postOwnRes(page);
    await logBrowser(context, page);
    await threadList(context, page);
    await realBoard(context, page);
    await phoneLayout(page);
    await firefoxPage(demo);
}, { port: Number(process.env.KELMOR_DEMO_PORT || 18125), step: () => step });
