// Kelmor's https side in a real browser, as a new user would try it: the demo
// (demo/run.sh, whose BBS speaks https with a demo CA that Kelmor trusts by
// SSL_CERT_FILE), Kelmor's own CA fetched from /kelmor-ca.pem and imported
// into a fresh NSS database with certutil, and headless Chromium that trusts
// that CA alone opening the demo thread's https URL: Kelmor's page with its
// pop-ups and posting form, every link of its own in https. Screenshots kept.
//
// Environment: KELMOR_BIN (required), KELMOR_ARTIFACT_DIR, CHROMIUM_BIN,
// KELMOR_DEMO_PORT.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { check, kStepLimitMs, runDemoTest } from './demo_session.mjs';

const kThread = 'https://news.bbs.test/test/read.cgi/demo/1765000001/';

let step = '';
let session = null;
const shot = (page, name) => session.shot(page, name);

// The CA as the import page offers it, into a fresh NSS database of the
// browser's home: the only authority that this browser trusts for websites.
async function importCa(work, home) {
    step = 'import the CA';
    console.log(step);
    const reply = await fetch('http://127.0.0.1:1121/kelmor-ca.pem');
    check(reply.status === 200, '/kelmor-ca.pem answers 200');
    const pem = await reply.text();
    check(pem.startsWith('-----BEGIN CERTIFICATE-----'), 'it is a PEM certificate');
    const file = path.join(work, 'kelmor-ca.pem');
    fs.writeFileSync(file, pem);
    const db = path.join(home, '.pki', 'nssdb');
    fs.mkdirSync(db, { recursive: true });
    execFileSync('certutil', ['-d', `sql:${db}`, '-N', '--empty-password']);
    execFileSync('certutil', ['-d', `sql:${db}`, '-A', '-t', 'C,,', '-n', 'Kelmor BBS CA', '-i', file]);
    const listed = execFileSync('certutil', ['-d', `sql:${db}`, '-L']).toString();
    check(listed.includes('Kelmor BBS CA'), 'certutil lists the imported CA');
    const help = await fetch('http://127.0.0.1:1121/kelmor-ca.html');
    check(help.status === 200, '/kelmor-ca.html answers 200');
}

async function httpsThread(page) {
    step = 'https thread page';
    console.log(step);
    const reply = await page.goto(kThread);
    check(reply && reply.status() === 200, 'the https thread page answers 200');
    check(page.url() === kThread, 'the browser stays on the https URL');
    const title = await page.locator('#h1Title').textContent();
    check(title.includes('Kelmor'), `it is Kelmor's page with the thread title (${title.trim()})`);
    check(await page.locator('dl.resContainer').count() >= 12, 'the res are on the page');
    const styled = await page.locator('#h1Title').evaluate((e) => getComputedStyle(e).color);
    check(styled === 'rgb(187, 51, 51)', `the skin's style sheet applies over https (${styled})`);
    check(await page.evaluate(() => typeof b2rPopup === 'object'), 'the pop-up script is loaded');
    const sheets = await page.evaluate(() => Array.from(document.querySelectorAll('link[rel=stylesheet]'),
                                                        (l) => l.href));
    check(sheets.length > 0 && sheets.every((h) => h.startsWith('https://news.bbs.test/.kelmor/skin/')),
          `the skin comes from the page's own origin (${sheets.join()})`);
    const action = await page.locator('form').getAttribute('action');
    check(action === 'https://news.bbs.test/test/bbs.cgi?guid=ON', `the posting form posts over https (${action})`);
    const security = await page.evaluate(() => window.isSecureContext);
    check(security, 'the page is a secure context');
    await shot(page, '01_https_thread.png');

    step = 'https reply anchor pop-up';
    console.log(step);
    await page.locator('#res2 dd a', { hasText: '>>1' }).hover();
    const box = page.locator('.b2rPopup').first();
    await box.waitFor({ state: 'visible', timeout: kStepLimitMs });
    check((await box.textContent()).includes('ID:Kelm0rAa'), 'hovering >>1 shows res 1');
    await shot(page, '02_https_popup_res.png');
    await page.mouse.move(3, 3);
    await page.locator('.b2rPopup').first().waitFor({ state: 'detached', timeout: kStepLimitMs });

    step = 'https image pop-up';
    console.log(step);
    await page.locator('#res3 dd a', { hasText: 'sakura.png' }).hover();
    await page.waitForFunction(() => {
        const i = document.querySelector('.b2rPopup img');
        return i && i.complete && i.naturalWidth > 0;
    }, null, { timeout: kStepLimitMs });
    check(true, 'hovering an image link shows the image');
    await shot(page, '03_https_popup_image.png');
    await page.mouse.move(3, 3);

    step = 'https post';
    console.log(step);
    await page.locator('textarea[name=MESSAGE]').fill('https browser test post');
    await Promise.all([page.waitForNavigation(), page.locator('input[type=submit]').click()]);
    check(page.url().startsWith('https://news.bbs.test/'), `the post went over https (${page.url()})`);
    check((await page.content()).includes('\u66f8\u304d\u3053\u307f\u307e\u3057\u305f'),
          'the BBS confirms the post');
    await page.goto(kThread);
    const last = page.locator('dl.resContainer').last();
    check((await last.locator('dd').textContent()).includes('https browser test post'),
          'the post is the thread\'s last res');
    await shot(page, '04_https_after_post.png');
}

// The browser's own home, apart from the demo's, holds the NSS database.
const browserHome = (demo) => path.join(demo.work, 'browser-home');

runDemoTest('browser-https', 'browser', async (demo, context, page) => {
    await httpsThread(page);
}, {
    waitMs: 30000,
    step: () => step,
    before: async (demo) => {
        session = demo;
        await importCa(demo.work, browserHome(demo));
    },
    browser: (demo) => ({ env: { ...process.env, HOME: browserHome(demo) } }),
});
