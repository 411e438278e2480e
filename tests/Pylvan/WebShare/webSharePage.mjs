// Drives headless Chromium through the web-share site's pages for
// DaemonWebShareBrowserTest and prints one JSON object with what it saw.
//
//   node webSharePage.mjs <settings.json>
//
// settings: {modules, chromium, site, ticket, artefacts, scenarios: [...]}
//   modules    the directory holding node_modules/playwright-core
//   site       the site's base URL, http://127.0.0.1:<port>
//   artefacts  where screenshots go
//   downloads  where saved files go
// Each scenario runs in a fresh browser context; its result is under its
// name. Every request to a host other than 127.0.0.1 is routed here: the
// script library to the local jQuery, the font style sheet to empty CSS,
// the photo service to {"urls": {"custom": "/logo.svg"}} or an abort (as
// the scenario says), anything else aborted; each is logged in "routed".
// "requests" lists every http(s) request any page made.
import { createHash } from 'node:crypto';
import { readFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const settings = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const require = createRequire(path.join(settings.modules, 'package.json'));
const { chromium } = require('playwright-core');

const jqueryFile = '/usr/share/javascript/jquery/jquery.min.js';
const photoHost = 'api.unsplash.com';
const fontHost = 'fonts.googleapis.com';
const scriptHost = 'code.jquery.com';
mkdirSync(settings.artefacts, { recursive: true });
mkdirSync(settings.downloads, { recursive: true });

const routed = [];
const requests = [];

function sha256(bytes) {
    return createHash('sha256').update(bytes).digest('hex');
}

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

// Real-time wait for a condition the page's events change.
async function until(what, condition, timeoutMs = 60000) {
    for (let waited = 0; !condition(); waited += 20) {
        if (waited > timeoutMs)
            throw new Error('timed out waiting for ' + what);
        await sleep(20);
    }
}

async function screenshot(page, name) {
    const file = path.join(settings.artefacts, name + '.png');
    await page.screenshot({ path: file, fullPage: true });
    return file;
}

// Which of the three blocks shows.
async function visibleBlocks(page) {
    const blocks = [];
    for (const name of ['scanning', 'failure', 'download'])
        if (await page.locator('.' + name).isVisible())
            blocks.push(name);
    return blocks;
}

// A context whose outside requests are routed; photo: 'answer' or 'abort'.
// extraRoute(route, url) may answer a loopback request itself (true).
async function newContext(browser, scenario, photo, extraRoute) {
    const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1024, height: 700 } });
    if (process.env.WEBSHARE_PAGE_DEBUG) {
        context.on('request', (r) => console.error('request', r.url()));
        context.on('console', (m) => console.error('console', m.text()));
    }
    context.on('request', (request) => {
        const url = request.url();
        if (url.startsWith('http:') || url.startsWith('https:'))
            requests.push({ scenario, url });
    });
    await context.route('**/*', async (route) => {
        const request = route.request();
        const url = new URL(request.url());
        if (url.protocol !== 'http:' && url.protocol !== 'https:')
            return route.continue();
        if (url.hostname === '127.0.0.1') {
            if (extraRoute && (await extraRoute(route, url)))
                return;
            return route.continue();
        }
        const entry = { scenario, url: request.url(), referer: (await request.headerValue('referer')) || '' };
        routed.push(entry);
        if (url.hostname === scriptHost && url.pathname.endsWith('/jquery-3.3.1.min.js')) {
            entry.action = 'jquery';
            return route.fulfill({ status: 200, contentType: 'text/javascript', body: readFileSync(jqueryFile) });
        }
        if (url.hostname === fontHost) {
            entry.action = 'css';
            return route.fulfill({ status: 200, contentType: 'text/css', body: '' });
        }
        if (url.hostname === photoHost && photo === 'answer') {
            entry.action = 'photo';
            return route.fulfill({ status: 200, contentType: 'application/json',
                                   body: JSON.stringify({ urls: { custom: '/logo.svg' } }) });
        }
        entry.action = 'abort';
        return route.abort('internetdisconnected');
    });
    return context;
}

// What a page shows that the test should not see: dialogs, uncaught
// errors, console errors other than the browser's own lines on failed loads.
function watch(page) {
    const seen = { dialogs: [], pageErrors: [], consoleErrors: [], consoleLogs: [] };
    page.on('dialog', (dialog) => {
        seen.dialogs.push(dialog.message());
        dialog.dismiss().catch(() => {});
    });
    page.on('pageerror', (error) => seen.pageErrors.push(String(error)));
    page.on('console', (message) => {
        if (message.type() === 'error' && !message.text().startsWith('Failed to load resource'))
            seen.consoleErrors.push(message.text());
        if (message.type() === 'log')
            seen.consoleLogs.push(message.text());
    });
    return seen;
}

// Counts the page's metadata requests and notes the time on its clock
// (paused, so the time a request was sent) of each.
function recordSendTimes(page) {
    const sent = { count: 0, times: [] };
    page.on('request', (request) => {
        if (!request.url().includes('/quickshare/'))
            return;
        ++sent.count;
        sent.times.push(page.evaluate(() => Date.now()).catch(() => -1));
    });
    page.__metadataSent = sent;
}

// Steps the paused clock through one failing series: each request must come
// exactly 2000 ms after the previous one ended in failure. Returns the
// requests' send times; stops after `count` requests.
// start and sentBefore: the requests ended and sent before the series.
async function stepThroughSeries(page, finished, start, sentBefore, count, screenshotName) {
    for (let i = 1; i <= count; ++i) {
        await until('metadata request ' + i, () => finished.length >= start + i);
        // Let the failure handler run and set its timer.
        await sleep(150);
        if (i === 1 && screenshotName)
            await screenshot(page, screenshotName);
        if (i === count)
            break;
        await page.clock.runFor(1999);
        await sleep(150);
        const sent = page.__metadataSent.count;
        if (finished.length !== start + i || sent !== sentBefore + i)
            throw new Error(`a metadata request came before 2000 ms: request ${i}, ${finished.length - start} ended, ` +
                            `${sent - sentBefore} sent`);
        await page.clock.runFor(1);
    }
    // Nothing more, however long one waits.
    await page.clock.runFor(30000);
    await sleep(300);
    return Promise.all(page.__metadataSent.times);
}

const scenarios = {
    // The eight files, the page's title, the error page as it is stored.
    async resources(browser) {
        const context = await newContext(browser, 'resources', 'abort');
        const files = {};
        for (const name of ['download.html', 'download.js', 'style.css', 'error.html', 'logo.svg', 'ripple.svg',
                            'notfound.svg', 'download.svg']) {
            const answer = await context.request.get(settings.site + '/' + name);
            const body = await answer.body();
            files[name] = { status: answer.status(), type: answer.headers()['content-type'], size: body.length,
                            sha256: sha256(body) };
        }
        const page = await context.newPage();
        await page.goto(settings.site + '/download/not-a-ticket');
        const errorPage = { text: await page.locator('.panel p').innerText(),
                            screenshot: await screenshot(page, 'error-page') };
        await context.close();
        return { files, errorPage };
    },

    // The page finds the file, offers the link, and the click saves it; the
    // photo service fails meanwhile, and the page keeps its plain background.
    async download(browser) {
        const context = await newContext(browser, 'download', 'abort');
        const page = await context.newPage();
        const seen = watch(page);
        await page.goto(settings.site + '/download.html?qs=' + settings.ticket);
        const title = await page.title();
        await page.locator('#downloadButton').waitFor({ state: 'visible', timeout: 90000 });
        const blocks = await visibleBlocks(page);
        const href = await page.locator('#downloadButton').getAttribute('href');
        const hasDownloadAttribute = (await page.locator('#downloadButton').getAttribute('download')) !== null;
        const shot = await screenshot(page, 'download');
        const [download] = await Promise.all([page.waitForEvent('download', { timeout: 120000 }),
                                              page.locator('#downloadButton').click()]);
        const saved = path.join(settings.downloads, 'download-saved.bin');
        await download.saveAs(saved);
        const bytes = readFileSync(saved);
        const artwork = await page.locator('.artwork').evaluate((e) => {
            const s = getComputedStyle(e);
            return { display: s.display, backgroundImage: s.backgroundImage };
        });
        await context.close();
        return { title, blocks, href, hasDownloadAttribute, screenshot: shot, fileName: download.suggestedFilename(),
                 size: bytes.length, sha256: sha256(bytes), artwork, ...seen };
    },

    // The photo service answers: the layer gets the photograph.
    async photo(browser) {
        const context = await newContext(browser, 'photo', 'answer');
        const page = await context.newPage();
        const seen = watch(page);
        await page.goto(settings.site + '/download.html?qs=' + settings.ticket);
        await page.locator('#downloadButton').waitFor({ state: 'visible', timeout: 90000 });
        await until('the photograph', () => routed.some((r) => r.scenario === 'photo' && r.action === 'photo'));
        await page.waitForFunction(() => getComputedStyle(document.querySelector('.artwork')).display !== 'none');
        const style = await page.locator('.artwork').evaluate((e) => {
            const s = getComputedStyle(e);
            return { display: s.display, backgroundImage: s.backgroundImage, backgroundSize: s.backgroundSize };
        });
        // Let the fade run a little so that the picture shows something.
        await sleep(1500);
        const shot = await screenshot(page, 'photo');
        const photoRequest = routed.find((r) => r.scenario === 'photo' && r.action === 'photo');
        await context.close();
        return { style, screenshot: shot, photoUrl: photoRequest.url, ...seen };
    },

    // Three pages fetch the same file at once.
    async concurrent(browser) {
        const context = await newContext(browser, 'concurrent', 'abort');
        const pages = await Promise.all([0, 1, 2].map(() => context.newPage()));
        await Promise.all(pages.map((page) => page.goto(settings.site + '/download.html?qs=' + settings.ticket)));
        await Promise.all(pages.map((page) => page.locator('#downloadButton').waitFor({ state: 'visible', timeout: 90000 })));
        const downloads = await Promise.all(pages.map(async (page, i) => {
            const [download] = await Promise.all([page.waitForEvent('download', { timeout: 120000 }),
                                                  page.locator('#downloadButton').click()]);
            const saved = path.join(settings.downloads, `download-concurrent-${i}.bin`);
            await download.saveAs(saved);
            const bytes = readFileSync(saved);
            return { fileName: download.suggestedFilename(), size: bytes.length, sha256: sha256(bytes) };
        }));
        const shot = await screenshot(pages[0], 'concurrent');
        await context.close();
        return { downloads, screenshot: shot };
    },

    // No peer serves the ticket: six requests 2000 ms apart, then
    // "failure"; "try again" starts a new series of six.
    async noPeer(browser) {
        const context = await newContext(browser, 'noPeer', 'abort');
        const page = await context.newPage();
        const seen = watch(page);
        const finished = [];
        const statuses = [];
        page.on('requestfinished', async (request) => {
            if (request.url().includes('/quickshare/')) {
                const answer = await request.response();
                statuses.push(answer ? answer.status() : 0);
                finished.push(request.url());
            }
        });
        page.on('requestfailed', (request) => {
            if (request.url().includes('/quickshare/')) {
                statuses.push(0);
                finished.push(request.url());
            }
        });
        recordSendTimes(page);
        await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
        await page.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
        await page.goto(settings.site + '/download.html?qs=' + settings.ticket);
        const first = await stepThroughSeries(page, finished, 0, 0, 6, 'scanning');
        const afterFirst = { blocks: await visibleBlocks(page), requests: finished.length,
                             failureText: await page.locator('.failure').innerText(),
                             screenshot: await screenshot(page, 'failure') };
        const endedBefore = finished.length;
        const sentBefore = page.__metadataSent.count;
        await page.getByText('try again').click();
        const blocksAfterClick = await visibleBlocks(page);
        const both = await stepThroughSeries(page, finished, endedBefore, sentBefore, 6, null);
        const afterSecond = { blocks: await visibleBlocks(page), requests: finished.length };
        const urls = finished.slice();
        await context.close();
        return { firstTimes: first, allTimes: both, afterFirst, blocksAfterClick, afterSecond, urls, statuses, ...seen };
    },

    // Without "qs": "quickshare/" with an empty ticket fails six times.
    async noTicket(browser) {
        const context = await newContext(browser, 'noTicket', 'abort');
        const page = await context.newPage();
        const seen = watch(page);
        const finished = [];
        const statuses = [];
        page.on('requestfinished', async (request) => {
            if (request.url().includes('/quickshare/')) {
                const answer = await request.response();
                statuses.push(answer ? answer.status() : 0);
                finished.push(request.url());
            }
        });
        recordSendTimes(page);
        await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
        await page.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
        await page.goto(settings.site + '/download.html');
        const times = await stepThroughSeries(page, finished, 0, 0, 6, null);
        const result = { times, blocks: await visibleBlocks(page), urls: finished.slice(), statuses,
                         screenshot: await screenshot(page, 'no-ticket'), ...seen };
        await context.close();
        return result;
    },

    // Metadata answers that carry markup: the page only sets the link's
    // href, so nothing of theirs runs or enters the page.
    async hostile(browser) {
        const payload = '"><script>window.__pwned = "script"</script><img src="x" onerror="window.__pwned = \'img\'; alert(1)">';
        const good = JSON.stringify({ fileName: '<script>alert("fileName")</script>' + payload, fileSize: 5,
                                      downloadURL: payload });
        const bad = JSON.stringify({ title: '<script>alert("title")</script>' + payload, status: 403 });
        let answer = good;
        let status = 200;
        const context = await newContext(browser, 'hostile', 'abort', async (route, url) => {
            if (!url.pathname.startsWith('/quickshare/'))
                return false;
            await route.fulfill({ status, contentType: status === 200 ? 'application/json' : 'application/problem+json',
                                  body: answer });
            return true;
        });
        const page = await context.newPage();
        const seen = watch(page);
        recordSendTimes(page);
        await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
        await page.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
        await page.goto(settings.site + '/download.html?qs=' + settings.ticket);
        await page.locator('#downloadButton').waitFor({ state: 'visible', timeout: 30000 });
        const href = await page.locator('#downloadButton').getAttribute('href');
        const elementsAfterSuccess = await page.evaluate(() => document.querySelectorAll('script, img').length);
        const shot = await screenshot(page, 'hostile-download');

        answer = bad;
        status = 403;
        const finished = [];
        page.on('requestfinished', (request) => {
            if (request.url().includes('/quickshare/'))
                finished.push(request.url());
        });
        const sentBefore = page.__metadataSent.count;
        await page.getByText('try again').evaluate((link) => link.click());
        await stepThroughSeries(page, finished, 0, sentBefore, 6, null);
        const result = { href, elementsAfterSuccess,
                         elementsAfterFailure: await page.evaluate(() => document.querySelectorAll('script, img').length),
                         pwned: await page.evaluate(() => window.__pwned === undefined ? null : String(window.__pwned)),
                         blocks: await visibleBlocks(page), errorRequests: finished.length, screenshot: shot,
                         failureScreenshot: await screenshot(page, 'hostile-failure'), ...seen };
        await context.close();
        return result;
    },
};

const browser = await chromium.launch({
    executablePath: settings.chromium,
    headless: true,
    args: ['--headless=new', '--no-sandbox', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
           '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});
const result = { scenarios: {}, routed, requests };
try {
    for (const name of settings.scenarios) {
        try {
            result.scenarios[name] = await scenarios[name](browser);
        } catch (error) {
            result.scenarios[name] = { failed: String(error && error.stack || error) };
        }
    }
} finally {
    await browser.close();
}
process.stdout.write(JSON.stringify(result) + '\n');
