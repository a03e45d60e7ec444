// Search as a new user meets it, in headless Chromium through the demo with
// the shipped settings: read a few threads, open /search, type a Japanese
// word into the form, find the res and jump to it in the stored thread; page
// through many hits; a query with markup stays text. A screenshot of each step
// is kept.
import { check, kStepLimitMs, runDemoTest } from './demo_session.mjs';

const kThreads = ['1765000001', '1765000002', '1765000003'].map(
    (k) => `http://news.bbs.test/test/read.cgi/demo/${k}/`);
const kSearch = 'http://127.0.0.1:1121/search';
// A word of res 3 of the demo's first thread.
const kWord = '\u753b\u50cf\u306e\u30ea\u30f3\u30af'; // 画像のリンク

// Submits the form with `words`; waits for the page of hits.
async function searchFor(page, words) {
    await page.goto(kSearch);
    await page.fill('input[name=q]', words);
    await Promise.all([page.waitForNavigation(), page.click('form.searchForm button[type=submit]')]);
}

async function findAndJump(page, shot) {
    console.log('find a res and jump to it');
    for (const url of kThreads) {
        const r = await page.goto(url);
        check(r.status() === 200, `read ${url}`);
    }
    await page.goto(kSearch);
    check((await page.title()).includes('\u691c\u7d22') /* 検索 */, 'the search page has its title');
    await shot(page, 's01_form.png');
    // The index takes the visits in the background: ask until it has them.
    let hits = 0;
    for (let i = 0; i < 50 && hits === 0; i++) {
        await searchFor(page, kWord);
        hits = await page.locator('ol.searchHits li').count();
        if (hits === 0)
            await page.waitForTimeout(200);
    }
    check(hits >= 1, `"${kWord}" is found (${hits} hits)`);
    check(await page.locator('ol.searchHits mark', { hasText: kWord }).count() >= 1,
          'the word is marked in the hits');
    check(page.url().includes('q=%E7%94%BB%E5%83%8F'), 'the form sent the word in UTF-8');
    await shot(page, 's02_hits.png');
    const first = page.locator('ol.searchHits li a').first();
    const href = await first.getAttribute('href');
    check(/^\/wlog\/127\.0\.0\.1\/news\.bbs\.test\/demo\/1765000001\.dat#res3$/.test(href),
          `the newest hit links to res 3 of the stored thread (${href})`);
    await Promise.all([page.waitForNavigation(), first.click()]);
    const res = page.locator('#res3');
    check(await res.count() === 1, 'the stored thread has res 3');
    check((await res.textContent()).includes(kWord), 'res 3 holds the word');
    const box = await res.boundingBox();
    check(box !== null && box.y >= 0 && box.y < page.viewportSize().height,
          'the page opened at res 3');
    await shot(page, 's03_stored_res.png');
}

async function paging(page, shot) {
    console.log('paging');
    // Two characters (the scan without the index) common in the demo's
    // threads, the long one most of all.
    await searchFor(page, '\u3067\u3059') /* です */;
    const n1 = await page.locator('ol.searchHits li').count();
    check(n1 === 50, `50 hits on the first page (${n1})`);
    const next = page.locator('a[rel=next]');
    check(await next.count() === 1, 'a link to the next page');
    await Promise.all([page.waitForNavigation(), next.click()]);
    check(page.url().includes('page=2'), 'the next page is page 2');
    check(await page.locator('ol.searchHits').getAttribute('start') === '51', 'it counts on from 51');
    check(await page.locator('a[rel=prev]').count() === 1, 'a link back');
    await shot(page, 's04_page2.png');
}

async function markup(page, shot) {
    console.log('markup stays text');
    let alerted = false;
    page.on('dialog', async (d) => {
        alerted = true;
        await d.dismiss();
    });
    await searchFor(page, '<img src=x onerror=alert(1)><script>alert(2)</script>');
    check(await page.locator('img[src=x]').count() === 0, 'no image made from the query');
    check(await page.locator('body script').count() === 0, 'no script made from the query');
    check(await page.inputValue('input[name=q]') ===
          '<img src=x onerror=alert(1)><script>alert(2)</script>', 'the query stands in the field');
    check(!alerted, 'nothing ran');
    await shot(page, 's05_markup.png');
}

runDemoTest('search', 'search', async (demo, context, page) => {
    await findAndJump(page, demo.shot);
    await paging(page, demo.shot);
    await markup(page, demo.shot);
});
