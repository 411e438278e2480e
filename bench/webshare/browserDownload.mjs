// One browser download for bench/WebShareBrowserVsCurl: headless Chromium
// opens the download page, waits until it offers the file, clicks and waits
// until the file is saved; prints the seconds from the click to the saved
// file and the saved size. Outside requests are routed as in the tests: the
// script library to the local jQuery, everything else aborted.
//
//   node browserDownload.mjs <modules-dir> <page-url> <save-path>
import { readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [modules, pageUrl, savePath] = process.argv.slice(2);
const require = createRequire(path.join(modules, 'package.json'));
const { chromium } = require('playwright-core');

const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless=new', '--no-sandbox', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
           '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});
try {
    const context = await browser.newContext({ acceptDownloads: true });
    await context.route('**/*', (route) => {
        const url = new URL(route.request().url());
        if (url.hostname === '127.0.0.1' || !url.protocol.startsWith('http'))
            return route.continue();
        if (url.pathname.endsWith('/jquery-3.3.1.min.js'))
            return route.fulfill({ status: 200, contentType: 'text/javascript',
                                   body: readFileSync('/usr/share/javascript/jquery/jquery.min.js') });
        return route.abort();
    });
    const page = await context.newPage();
    await page.goto(pageUrl);
    await page.locator('#downloadButton').waitFor({ state: 'visible', timeout: 120000 });
    const started = process.hrtime.bigint();
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 600000 }),
                                          page.locator('#downloadButton').click()]);
    // path() resolves once the browser has the whole file.
    const file = await download.path();
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    await download.saveAs(savePath);
    process.stdout.write(JSON.stringify({ seconds, size: statSync(file).size, failure: await download.failure() }) + '\n');
} finally {
    await browser.close();
}
