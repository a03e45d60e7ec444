// Reading through Kelmor as people want it, in headless Chromium through the
// demo with the shipped settings: pop-ups from the keyboard and by touch, the
// dark scheme, NG filters and the NG page, a revisit that opens at the new
// res with our own post marked, and on a phone the styled thread list and
// trace. A screenshot of each step is kept.
import fs from 'node:fs';
import path from 'node:path';
import { check, kStepLimitMs, runDemoTest } from './demo_session.mjs';

const kThread = 'http://news.bbs.test/test/read.cgi/demo/1765000001/';
const kList = 'http://news.bbs.test/demo/subback.html?sort=0du0000';
const kTraceMain = 'http://127.0.0.1:1121/wlog/127.0.0.1/tracelog/tracelog_main.log';
const kNgPage = 'http://127.0.0.1:1121/ng';
const kStored = 'http://127.0.0.1:1121/wlog/127.0.0.1/news.bbs.test/demo/1765000001.dat';
const kPopups = '.b2rPopup';
// 乙です, the text of res 2 of the demo thread, in Shift_JIS.
const kOtsu = Buffer.from([0x89, 0xb3, 0x82, 0xc5, 0x82, 0xb7]);

async function popupCount(page) {
    return page.locator(kPopups).count();
}

async function waitPopups(page, n) {
    await page.waitForFunction((want) => document.querySelectorAll('.b2rPopup').length === want,
                               n, { timeout: kStepLimitMs });
}

// Tab and Escape: a focused anchor or ID opens its pop-up, Escape and leaving
// the focus close it.
async function keyboard(page, shot) {
    console.log('keyboard');
    await page.goto(kThread);
    const anchor = page.locator('#res2 dd a', { hasText: '>>1' });
    await anchor.focus();
    await waitPopups(page, 1);
    const text = await page.locator(kPopups).first().textContent();
    check(text.includes('ID:Kelm0rAa'), 'focusing >>1 shows res 1');
    await shot(page, 'r01_focus_anchor.png');
    await page.keyboard.press('Escape');
    await waitPopups(page, 0);
    check(await popupCount(page) === 0, 'Escape closes the pop-up');

    // The ID value, not only the "ID:" label, is a target and in the tab order.
    const value = page.locator('#res1 dt .resIDValue');
    check(await value.textContent() === 'Kelm0rAa', 'the ID value has a span of its own');
    check(await value.getAttribute('tabindex') === '0', 'the ID value takes the focus');
    await value.focus();
    await waitPopups(page, 1);
    const head = await page.locator('.b2rPopup .b2rPopupHead').first().textContent();
    check(head === 'ID:Kelm0rAa (3)', `focusing the ID value lists that poster's res (${head})`);
    await shot(page, 'r02_focus_id.png');
    // Tab moves the focus on: the pop-up of the ID goes.
    await page.locator('#res2 .resIDValue').focus();
    await page.waitForFunction(() => {
        const h = document.querySelector('.b2rPopup .b2rPopupHead');
        return h && h.textContent.indexOf('Kelm0rAa') === -1;
    }, null, { timeout: kStepLimitMs });
    check(await popupCount(page) === 1, 'moving the focus replaces the pop-up');
    await page.evaluate(() => document.activeElement.blur());
    await waitPopups(page, 0);
    check(await popupCount(page) === 0, 'leaving the focus closes the pop-up');

    // Hovering the ID value works as hovering the label does.
    await page.locator('#res6 dt .resIDValue').hover();
    await waitPopups(page, 1);
    check((await page.locator('.b2rPopup .b2rPopupHead').textContent()).startsWith('ID:Xy12Ab3c'),
          'hovering the ID value opens the ID pop-up');
    await page.mouse.move(3, 3);
    await waitPopups(page, 0);
}

// A tap opens the pop-up instead of a new tab; a second tap follows the link;
// a tap elsewhere closes.
async function touch(demo) {
    console.log('touch');
    const context = await demo.chromium.launchPersistentContext(
        path.join(demo.work, 'profile-touch'),
        demo.browserOptions({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true }));
    try {
        context.setDefaultTimeout(kStepLimitMs);
        const page = context.pages()[0] || await context.newPage();
        await page.goto(kThread);
        let opened = 0;
        context.on('page', () => opened++);
        const anchor = page.locator('#res2 dd a', { hasText: '>>1' });
        await anchor.tap();
        await waitPopups(page, 1);
        check((await page.locator(kPopups).first().textContent()).includes('ID:Kelm0rAa'),
              'tapping >>1 shows res 1');
        check(page.url() === kThread && opened === 0, 'the first tap opens no page');
        await demo.shot(page, 'r03_tap_anchor.png');
        const [next] = await Promise.all([context.waitForEvent('page'), anchor.tap()]);
        await next.waitForLoadState();
        check(next.url().endsWith('/1765000001/1'), `a second tap follows the link (${next.url()})`);
        await next.close();

        await page.locator('#h1Title').tap();
        await waitPopups(page, 0);
        check(await popupCount(page) === 0, 'a tap elsewhere closes the pop-up');

        await page.locator('#res3 dd a', { hasText: 'sakura.png' }).tap();
        await page.locator('.b2rPopup img').first().waitFor({ state: 'visible' });
        check(opened === 1 && page.url() === kThread, 'tapping an image link shows the image');
        await demo.shot(page, 'r04_tap_image.png');
        await page.locator('#h1Title').tap();
        await waitPopups(page, 0);

        await page.locator('#res1 dt .resIDValue').tap();
        await waitPopups(page, 1);
        check((await page.locator('.b2rPopup .b2rPopupHead').textContent()) === 'ID:Kelm0rAa (3)',
              'tapping an ID lists its res');
        await demo.shot(page, 'r05_tap_id.png');
    } finally {
        await context.close().catch(() => {});
    }
}

async function dark(page, shot) {
    console.log('dark scheme');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.goto(kThread);
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    check(bg === 'rgb(27, 28, 31)', `a dark theme gives the page dark colours (${bg})`);
    const title = await page.locator('#h1Title').evaluate((e) => getComputedStyle(e).color);
    check(title === 'rgb(255, 122, 110)', `the title keeps its accent, lighter (${title})`);
    await page.locator('#res2 dd a', { hasText: '>>1' }).hover();
    await waitPopups(page, 1);
    const popupBg = await page.locator(kPopups).first()
        .evaluate((e) => getComputedStyle(e).backgroundColor);
    check(popupBg === 'rgb(38, 40, 45)', `pop-ups are dark too (${popupBg})`);
    await shot(page, 'r06_dark.png');
    await page.mouse.move(3, 3);
    await page.emulateMedia({ colorScheme: 'light' });
    const light = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    check(light === 'rgb(244, 244, 239)', `a light theme keeps the light page (${light})`);
}

// An NG word hides its res and the res that answer it behind "abon"; the
// control shows the res; the NG page lists the word and removes it.
async function ngFilters(demo, page) {
    console.log('NG filters');
    fs.mkdirSync(path.join(demo.home, 'ng'), { recursive: true });
    fs.writeFileSync(path.join(demo.home, 'ng', 'words.txt'),
                     Buffer.concat([kOtsu, Buffer.from('\r\n')]));
    await page.goto(kThread);
    check(await page.locator('#res2.resNG').count() === 1, 'the res with the NG word is resNG');
    check(await page.locator('#res4.resNG').count() === 1, 'the res answering it is hidden too');
    check(await page.locator('#res3.resNG').count() === 0, 'other res stay');
    check((await page.locator('#res2 .resName').first().textContent()) === '\u3042\u307c\u30fc\u3093',
          'its name reads abon');
    const original = page.locator('#res2 .resNGOriginal');
    check(!(await original.isVisible()), 'its message is hidden');
    await page.locator('#res2 .resNGShow > summary').click();
    check(await original.isVisible() && (await original.textContent()).includes('\u4e59\u3067\u3059'),
          'the control shows the res');
    await demo.shot(page, 'r07_ng.png');

    await page.goto(kNgPage);
    const cell = page.locator('td', { hasText: '\u4e59\u3067\u3059' });
    check(await cell.count() === 1, 'the NG page lists the word');
    await demo.shot(page, 'r08_ng_page.png');
    await Promise.all([page.waitForNavigation(),
                       page.locator('tr', { has: cell }).locator('button').click()]);
    check(page.url() === kNgPage && await cell.count() === 0, 'its remove button takes the word out');
    await page.goto(kThread);
    check(await page.locator('.resNG').count() === 0, 'without the word nothing is hidden');
}

// A revisit after a new res opens at the divider, and our own post stands out.
async function revisit(page, shot) {
    console.log('revisit');
    await page.goto(kThread);
    await page.locator('textarea[name=MESSAGE]').fill('reading test post');
    await Promise.all([page.waitForNavigation(), page.locator('input[type=submit]').click()]);
    await page.goto(kThread);
    const divider = page.locator('#kelmorNewRes');
    check(await divider.count() === 1, 'a divider stands before the new res');
    check(await page.locator('#kelmorNewRes + dl').getAttribute('id') === 'res13',
          'right before res 13');
    await page.waitForFunction(() => window.scrollY > 0, null, { timeout: kStepLimitMs });
    // At the top of the window, or as near as the end of the page lets it come.
    const where = await divider.evaluate((e) => ({
        top: e.getBoundingClientRect().top,
        atEnd: window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1,
        height: window.innerHeight,
    }));
    check(where.top >= 0 && (where.top < 100 || (where.atEnd && where.top < where.height)),
          `the page opens at the divider (${Math.round(where.top)}px from the top)`);
    check(await page.locator('#res12.resOld').count() === 1, 'the res read before are resOld');
    check(await page.locator('#res13.resNew.resMine').count() === 1, 'our post is resMine');
    const mine = await page.locator('#res13').evaluate((e) => getComputedStyle(e).borderLeftStyle);
    check(mine === 'solid', 'the skin marks it');
    await shot(page, 'r09_revisit.png');

    // The stored thread lies on the proxy's own address, whose policy runs no
    // inline script but the renderer's handlers: the ID value's span carries
    // the same handler, so it works there too, and the page keeps its marks.
    const blocked = [];
    page.on('console', (m) => {
        if (/Content Security Policy/i.test(m.text()))
            blocked.push(m.text());
    });
    await page.goto(kStored);
    check(await page.locator('#res13.resMine').count() === 1, 'the stored thread marks our post');
    await page.locator('#res1 dt .resIDValue').hover();
    await waitPopups(page, 1);
    check((await page.locator('.b2rPopup .b2rPopupHead').textContent()) === 'ID:Kelm0rAa (3)',
          'the ID value opens its pop-up on the stored thread');
    check(blocked.length === 0, `the page's policy blocked nothing (${blocked.join(' | ')})`);
    await page.mouse.move(3, 3);
}

// The styled thread list and the trace on a phone: no sideways scrolling,
// header cells, the history one click from the main table.
async function styledPhone(demo) {
    console.log('styled pages on a phone');
    const context = await demo.chromium.launchPersistentContext(
        path.join(demo.work, 'profile-phone'),
        demo.browserOptions({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true }));
    try {
        context.setDefaultTimeout(kStepLimitMs);
        const page = context.pages()[0] || await context.newPage();
        await page.goto(kList);
        const wide = await page.evaluate(() => document.documentElement.scrollWidth);
        check(wide <= 390, `the thread list fits a phone's width (${wide}px)`);
        check(await page.locator('th[scope=col]').count() === 6, 'its columns have header cells');
        const size = await page.locator('td.title').first()
            .evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
        check(size >= 14, `titles are readable (${size}px)`);
        await demo.shot(page, 'r10_list_phone.png');

        await page.goto(kTraceMain);
        await Promise.all([page.waitForNavigation(), page.locator('.kelmorNav a').click()]);
        check(page.url().endsWith('/tracelog_000000001.log'), 'one click reaches the visits');
        check(await page.locator('th[scope=col]').count() === 6, 'the visits have header cells');
        const visitsWide = await page.evaluate(() => document.documentElement.scrollWidth);
        check(visitsWide <= 390, `the visits fit a phone's width (${visitsWide}px)`);
        await demo.shot(page, 'r11_trace_phone.png');
        await page.emulateMedia({ colorScheme: 'dark' });
        await page.goto(kList);
        await demo.shot(page, 'r12_list_dark.png');
    } finally {
        await context.close().catch(() => {});
    }
}

runDemoTest('reading', 'reading', async (demo, context, page) => {
    await keyboard(page, demo.shot);
    await touch(demo);
    await dark(page, demo.shot);
    await ngFilters(demo, page);
    await revisit(page, demo.shot);
    await styledPhone(demo);
});
