// The demo (demo/run.sh: the demo BBS and the proxy) for a browser test, and
// the checks and screenshots the tests share. A test either hands its steps to
// runDemoTest, or calls startDemo, opens its browser contexts with
// browserOptions, and calls stop at the end.
//
// Environment: KELMOR_BIN (the built proxy, required), KELMOR_ARTIFACT_DIR
// (where screenshots go), CHROMIUM_BIN (/usr/bin/chromium), KELMOR_DEMO_PORT.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
export const kStepLimitMs = 15000;

let failures = 0;
export function check(ok, what) {
    if (ok) {
        console.log(`  ok   ${what}`);
    } else {
        failures++;
        console.log(`  FAIL ${what}`);
    }
}

function waitForPort(port, limitMs) {
    const end = Date.now() + limitMs;
    return new Promise((resolve, reject) => {
        const attempt = () => {
            const s = net.connect(port, '127.0.0.1');
            s.once('connect', () => {
                s.destroy();
                resolve();
            });
            s.once('error', () => {
                s.destroy();
                if (Date.now() > end)
                    reject(new Error(`nothing listens on ${port}`));
                else
                    setTimeout(attempt, 100);
            });
        };
        attempt();
    });
}

// Starts the demo in a fresh home under a fresh work folder. `name` names the
// screenshot folder; options.port (else KELMOR_DEMO_PORT, else 18126) is the
// demo BBS's port and options.waitMs how long it and the proxy may take to
// listen. Returns { home, work, artifacts, chromium, browserOptions, shot, stop }.
export async function startDemo(name, options = {}) {
    const kelmorBin = process.env.KELMOR_BIN;
    if (!kelmorBin) {
        console.log('KELMOR_BIN is not set');
        process.exit(2);
    }
    let chromium;
    try {
        ({ chromium } = await import('playwright-core'));
    } catch (e) {
        console.log('playwright-core is missing: run "npm ci" in tests/browser (tools/test.sh does)');
        process.exit(2);
    }
    const artifacts = path.join(process.env.KELMOR_ARTIFACT_DIR ||
                                path.join(os.tmpdir(), 'kelmor-artifacts'), name);
    fs.mkdirSync(artifacts, { recursive: true });
    const work = fs.mkdtempSync(path.join(os.tmpdir(), `kelmor-${name}-`));
    const home = path.join(work, 'home');
    const port = options.port || Number(process.env.KELMOR_DEMO_PORT || 18126);
    const waitMs = options.waitMs || 15000;
    const stderrPath = path.join(artifacts, 'demo_stderr.log');
    const demo = spawn(path.join(root, 'demo', 'run.sh'), [], {
        env: { ...process.env, KELMOR_BIN: kelmorBin, KELMOR_DEMO_HOME: home,
               KELMOR_DEMO_PORT: String(port), KELMOR_DEMO_QUIET: '1' },
        stdio: ['ignore', 'ignore', fs.openSync(stderrPath, 'w')],
        detached: true,
    });
    await waitForPort(port, waitMs);
    await waitForPort(1121, waitMs);
    const chromiumBin = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
    const browserOptions = (extra) => ({
        executablePath: chromiumBin,
        headless: true,
        viewport: { width: 1100, height: 800 },
        args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
               '--disable-background-networking', '--disable-component-update',
               '--disable-sync', '--proxy-pac-url=http://127.0.0.1:1121/proxy2.pac'],
        ...extra,
    });
    const shot = (page, file) => page.screenshot({ path: path.join(artifacts, file), fullPage: false });
    const stop = async () => {
        const ended = new Promise((resolve) => demo.once('exit', resolve));
        try {
            process.kill(-demo.pid, 'SIGTERM');
        } catch (e) {
        }
        await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 10000))]);
        fs.rmSync(work, { recursive: true, force: true });
        // A sanitizer build of the proxy reports its findings on stderr.
        const stderrText = fs.readFileSync(stderrPath, 'latin1');
        check(!/AddressSanitizer|LeakSanitizer|runtime error:/.test(stderrText),
              'the proxy reported no sanitizer findings');
    };
    return { home, work, artifacts, chromium, browserOptions, shot, stop };
}

// Starts the demo (startDemo's options), runs options.before(demo), opens one
// browser context (browserOptions of options.browser(demo)) and runs
// steps(demo, context, page) in it, then stops the demo and ends the process:
// 0 when every check passed. A step that throws is a failed check, named by
// options.step() when given, and leaves failure.png. `label` names the checks
// in the summary.
export async function runDemoTest(name, label, steps, options = {}) {
    const demo = await startDemo(name, options);
    let context = null;
    try {
        if (options.before)
            await options.before(demo);
        const extra = options.browser ? options.browser(demo) : {};
        context = await demo.chromium.launchPersistentContext(path.join(demo.work, 'profile'),
                                                             demo.browserOptions(extra));
        context.setDefaultTimeout(kStepLimitMs);
        const page = context.pages()[0] || await context.newPage();
        await steps(demo, context, page);
    } catch (e) {
        check(false, options.step ? `${options.step()}: ${e.message}` : e.message);
        if (context && context.pages().length > 0)
            await demo.shot(context.pages()[0], 'failure.png').catch(() => {});
    } finally {
        if (context)
            await context.close().catch(() => {});
        await demo.stop();
    }
    console.log(failures === 0 ? `all ${label} checks passed` : `${failures} ${label} check(s) failed`);
    console.log(`screenshots: ${demo.artifacts}`);
    process.exit(failures === 0 ? 0 : 1);
}
