// Opens pages of `morvane-tool report` and `sweep report --html` in a real
// headless browser, from a
// file:// URL with JavaScript disabled, at a laptop's and a phone's width,
// and checks what a reader would see: no console error, no request for
// anything outside the file, every section with its heading and charts, a
// screenshot that is not blank, no sideways scrolling, and names with markup
// characters shown as text. Makes its own data, model and pages in a
// temporary folder, removed on every path, and keeps the screenshots.
//
//   node report_pages_test.js TOOL TRAINER BROWSER SCREENSHOT_DIR
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { execFileSync, spawnSync } = require('child_process');
const { Browser } = require('./devtools');

const [tool, trainer, browserPath, shots] = process.argv.slice(2);
const WIDTHS = [1280, 390];
const SECTIONS = ['run', 'curves', 'confusion', 'classes', 'calibration', 'importance', 'model'];
const failures = [];
const fail = (what) => failures.push(what);

function run(program, args, cwd) {
  return execFileSync(program, args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// A CSV file whose data is unusual: a class never present, NaN features,
// and column names that are very long or hold markup characters.
function unusualCsv() {
  const names = [];
  for (let c = 1; c <= 302; c++) names.push(`f${c}`);
  names[0] = 'a<b>&"c"</b>';
  names[1] = 'x'.repeat(180) + '-very-long-column-name';
  names[2] = '<script>alert(1)</script>';
  const quote = (name) => '"' + name.replace(/"/g, '""') + '"';
  const lines = [names.map(quote).join(',') + ',label'];
  for (let r = 0; r < 70; r++) {
    const row = [];
    for (let c = 0; c < 302; c++) row.push(r % 9 === 0 && c === 5 ? 'nan' : ((r * 31 + c * 17) % 23 / 11 - 1).toFixed(3));
    row.push(1 + (r % 6));  // class 7 never present
    lines.push(row.join(','));
  }
  return lines.join('\n') + '\n';
}

// The share of pixels of a PNG image that are not white, and its size.
function inkOf(png) {
  let at = 8, width = 0, height = 0, type = 0;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const kind = png.toString('ascii', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (kind === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8) throw new Error('PNG bit depth other than 8');
      type = body[9];
    } else if (kind === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const channels = { 2: 3, 6: 4 }[type];
  if (!channels) throw new Error(`PNG colour type ${type}`);
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const previous = Buffer.alloc(stride), current = Buffer.alloc(stride);
  let inked = 0;
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? current[x - channels] : 0, b = previous[x];
      const c = x >= channels ? previous[x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      current[x] = (line[x] + predicted) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      const p = x * channels;
      if (current[p] < 235 || current[p + 1] < 235 || current[p + 2] < 235) inked++;
    }
    current.copy(previous);
  }
  return { width, height, share: inked / (width * height) };
}

async function checkPage(browser, file, width, expect) {
  const name = `${path.basename(file, '.html')}-${width}`;
  const url = 'file://' + file;
  const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
  const send = (method, params) => browser.send(method, params, sessionId);
  const problems = [];
  const stop = browser.on((event) => {
    if (event.sessionId !== sessionId) return;
    const p = event.params;
    if (event.method === 'Network.requestWillBeSent' && p.request.url !== url && !p.request.url.startsWith('data:'))
      problems.push(`requested ${p.request.url}`);
    if (event.method === 'Log.entryAdded' && p.entry.level === 'error') problems.push(`console: ${p.entry.text}`);
    if (event.method === 'Runtime.consoleAPICalled' && p.type === 'error') problems.push('console error');
    if (event.method === 'Runtime.exceptionThrown') problems.push('exception thrown');
  });
  try {
    for (const domain of ['Page', 'Network', 'Runtime', 'Log', 'DOM']) await send(`${domain}.enable`);
    await send('Emulation.setScriptExecutionDisabled', { value: true });
    await send('Emulation.setDeviceMetricsOverride', { width, height: 900, deviceScaleFactor: 1, mobile: width < 600 });
    const loaded = browser.waitFor((e) => e.sessionId === sessionId && e.method === 'Page.loadEventFired', 30000,
      `${name} to load`);
    await send('Page.navigate', { url });
    await loaded;
    const { nodeId: root } = (await send('DOM.getDocument', { depth: -1 })).root;
    const count = async (selector) => (await send('DOM.querySelectorAll', { nodeId: root, selector })).nodeIds.length;
    for (const id of expect.sections || SECTIONS) {
      if ((await count(`section#${id} > h2`)) !== 1) problems.push(`no heading of section ${id}`);
    }
    for (const [selector, least] of Object.entries(expect.svg)) {
      const found = await count(selector);
      if (found < least) problems.push(`${found} of '${selector}', expected at least ${least}`);
    }
    for (const tag of ['script', 'b', 'img', 'iframe', 'link[rel=stylesheet]']) {
      if ((await count(tag)) !== 0) problems.push(`an element '${tag}': unescaped markup`);
    }
    const html = (await send('DOM.getOuterHTML', { nodeId: root })).outerHTML;
    for (const text of expect.text) {
      if (!html.includes(text)) problems.push(`text not shown as such: ${text}`);
    }
    const metrics = await send('Page.getLayoutMetrics');
    const contentWidth = metrics.cssContentSize.width, viewWidth = metrics.cssLayoutViewport.clientWidth;
    if (contentWidth > viewWidth + 1) problems.push(`content ${contentWidth} px wide in a ${viewWidth} px view`);
    const height = Math.min(Math.ceil(metrics.cssContentSize.height), 9000);
    const shot = await send('Page.captureScreenshot',
      { format: 'png', captureBeyondViewport: true, clip: { x: 0, y: 0, width: viewWidth, height, scale: 1 } });
    const png = Buffer.from(shot.data, 'base64');
    fs.writeFileSync(path.join(shots, `${name}.png`), png);
    const ink = inkOf(png);
    if (ink.share < 0.02) problems.push(`screenshot ${ink.width}x${ink.height} nearly blank (${ink.share})`);
  } finally {
    stop();
    await browser.send('Target.closeTarget', { targetId }).catch(() => {});
  }
  for (const problem of problems) fail(`${name}: ${problem}`);
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'morvane-browser-'));
  const cleanup = () => fs.rmSync(work, { recursive: true, force: true });
  let browser;
  const stopAll = () => { if (browser) browser.child.kill('SIGKILL'); cleanup(); process.exit(1); };
  process.on('SIGINT', stopAll);
  process.on('SIGTERM', stopAll);
  try {
    fs.mkdirSync(shots, { recursive: true });
    // A model the trainer made, its log, and a page of the usual kind.
    run(tool, ['synth', '--out', 'd.mvd', '--count', '400', '--quiet'], work);
    const log = run(trainer, ['--input', 'd.mvd', '--output', 'm.bin', '--epochs', '2'], work);
    fs.writeFileSync(path.join(work, 'train.log'), log);
    run(tool, ['report', '--model', 'm.bin', '--log', 'train.log', '--input', 'd.mvd', '--split', 'all',
      '--records', '60', '--quiet', '--out', 'usual.html'], work);
    // Unusual input: one epoch without validation, a class never present,
    // NaN features, long names and names with markup characters.
    fs.writeFileSync(path.join(work, 'u.csv'), unusualCsv());
    run(tool, ['from-csv', '--in', 'u.csv', '--out', 'u.mvd', '--quiet'], work);
    fs.writeFileSync(path.join(work, 'u.jsonl'),
      '{"type":"run","version":"1.0.0","input":{"path":"<u>&.mvd","bytes":1,"sha256":"ab"},"validation_data":null,' +
      '"output":"m.bin","options":{"epochs":1,"validation":false,"threads":2},"resumed_at":null}\n' +
      '{"type":"epoch","epoch":1,"trained":70,"train_loss":1.9,"validation_records":0,"correct":0,' +
      '"accuracy":null,"validation_loss":null,"best":null,"seconds":0.5,"samples_per_second":140}\n' +
      '{"type":"end","reason":"completed","epochs":1,"best_epoch":null,"best_value":null,"seconds":0.6}\n');
    run(tool, ['report', '--model', 'm.bin', '--metrics', 'u.jsonl', '--test', 'u.mvd', '--records', '40', '--top', '0',
      '--class-names', 'A<b>,B&C,"D",E,F,G,' + 'H'.repeat(90), '--quiet', '--out', 'unusual.html'], work);

    // A sweep of six runs, run for real, then left with one run missing, one
    // failed for a reason with markup, one stopped and one running (its lock
    // held while the page is made), in a folder whose name has markup; and a
    // sweep of a single run.
    run(tool, ['synth', '--out', 's.mvd', '--count', '60', '--quiet'], work);
    const sweep = 'sw<&">';
    run(tool, ['sweep', 'plan', '--input', 's.mvd', '--out', sweep, '--learning-rate', '1e-5,5e-5', '--seeds', '1,2,3',
      '--epochs', '2'], work);
    run(tool, ['sweep', 'run', sweep, '--jobs', '3'], work);
    const runs = path.join(work, sweep, 'runs');
    fs.rmSync(path.join(runs, '0005'), { recursive: true });
    const restate = (id, status, reason) => {
      const file = path.join(runs, id, 'model.bin.json');
      const record = JSON.parse(fs.readFileSync(file, 'utf8'));
      Object.assign(record, { status, reason });
      fs.writeFileSync(file, JSON.stringify(record) + '\n');
    };
    restate('0004', 'failed', 'diverged <b>&"x"</b>');
    restate('0003', 'interrupted', '');
    restate('0002', 'running', '');
    const made = spawnSync('flock', ['-o', path.join(runs, '0002', 'sweep.lock'), tool, 'sweep', 'report', sweep,
      '--html', '--out', 'sweep.html'], { cwd: work, encoding: 'utf8' });
    if (made.status !== 3) throw new Error(`sweep report --html: exit ${made.status}: ${made.stderr}`);
    run(tool, ['sweep', 'plan', '--input', 's.mvd', '--out', 'one', '--epochs', '1'], work);
    run(tool, ['sweep', 'run', 'one'], work);
    run(tool, ['sweep', 'report', 'one', '--html', '--out', 'sweep-one.html'], work);

    browser = new Browser(browserPath, path.join(work, 'profile'));
    const common = { 'section#confusion svg .cell': 98, 'section#classes svg .bar': 1,
      'section#calibration svg': 2, 'section#importance svg .bar': 1, 'section#model svg': 6 };
    const pages = [
      { file: 'usual.html', svg: { ...common, 'section#curves svg polyline.train-loss': 1,
        'section#curves svg polyline.accuracy': 1 }, text: ['Run report: m.bin'] },
      { file: 'unusual.html', svg: { ...common, 'section#curves svg circle.train-loss-point': 1 },
        text: ['A&lt;b&gt;', 'B&amp;C', '"D"', 'a&lt;b&gt;&amp;"c"&lt;/b&gt;', '&lt;script&gt;alert(1)&lt;/script&gt;',
          '&lt;u&gt;&amp;.mvd'] },
      { file: 'sweep.html', sections: ['leaderboard', 'unfinished', 'curves'],
        svg: { 'section#leaderboard tbody tr': 2, 'section#unfinished tbody tr': 4,
          'section#curves svg polyline.validation-loss': 5, 'section#curves svg circle.best': 5 },
        text: ['Sweep report: sw&lt;&amp;"&gt;', 'diverged &lt;b&gt;&amp;"x"&lt;/b&gt;', '0002 (config 0, running)',
          '0003 (config 1, stopped)'] },
      { file: 'sweep-one.html', sections: ['leaderboard', 'unfinished', 'curves'],
        svg: { 'section#curves svg polyline.validation-loss': 1, 'section#curves svg polyline.accuracy': 1 },
        text: ['Sweep report: one', 'Every run of the plan is finished.'] },
    ];
    for (const page of pages) {
      for (const width of WIDTHS) await checkPage(browser, path.join(work, page.file), width, page);
    }
  } catch (error) {
    fail(error.stack || String(error));
    if (browser) fail(`browser's standard error:\n${browser.stderr.slice(-2000)}`);
  } finally {
    if (browser) await browser.close();
    cleanup();
  }
  for (const failure of failures) console.error(`FAIL ${failure}`);
  if (failures.length === 0) console.log(`report pages: ${WIDTHS.length * 4} views checked; screenshots in ${shots}`);
  process.exitCode = failures.length === 0 ? 0 : 1;
}

main();
