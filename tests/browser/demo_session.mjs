// The demo (demo/run.sh: the demo BBS and the proxy) for a browser test, and
// the checks and screenshots the tests share. A test calls startDemo, opens
// its browser contexts with browserOptions, and calls stop at the end.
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
export function failureCount() {
    return failures;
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
// screenshot folder. Returns { home, work, artifacts, chromium, browserOptions,
// shot, stop }.
export async function startDemo(name, demoPort) {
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
    const port = demoPort || Number(process.env.KELMOR_DEMO_PORT || 18126);
    const stderrPath = path.join(artifacts, 'demo_stderr.log');
    const demo = spawn(path.join(root, 'demo', 'run.sh'), [], {
        env: { ...process.env, KELMOR_BIN: kelmorBin, KELMOR_DEMO_HOME: home,
               KELMOR_DEMO_PORT: String(port), KELMOR_DEMO_QUIET: '1' },
        stdio: ['ignore', 'ignore', fs.openSync(stderrPath, 'w')],
        detached: true,
    });
    await waitForPort(port, 15000);
    await waitForPort(1121, 15000);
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
