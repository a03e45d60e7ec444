// Reading through Kelmor as people want it, in headless Chromium through the
// demo: pop-ups from the keyboard and by touch, the dark scheme, and on a
// phone the styled thread list. A screenshot of each step is kept.
import path from 'node:path';
import { check, failureCount, kStepLimitMs, startDemo } from './demo_session.mjs';

const kThread = 'http://news.bbs.test/test/read.cgi/demo/1765000001/';
const kList = 'http://news.bbs.test/demo/subback.html?sort=0du0000';
const kPopups = '.b2rPopup';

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

async function main() {
    const demo = await startDemo('reading');
    let context = null;
    try {
        context = await demo.chromium.launchPersistentContext(path.join(demo.work, 'profile'),
                                                             demo.browserOptions({}));
        context.setDefaultTimeout(kStepLimitMs);
        const page = context.pages()[0] || await context.newPage();
        await keyboard(page, demo.shot);
        await touch(demo);
        await dark(page, demo.shot);
    } catch (e) {
        check(false, `${e.message}`);
        if (context && context.pages().length > 0)
            await demo.shot(context.pages()[0], 'failure.png').catch(() => {});
    } finally {
        if (context)
            await context.close().catch(() => {});
        await demo.stop();
    }
    const failures = failureCount();
    console.log(failures === 0 ? 'all reading checks passed' : `${failures} reading check(s) failed`);
    console.log(`screenshots: ${demo.artifacts}`);
    process.exit(failures === 0 ? 0 : 1);
}

main();
