// kor2html's site in a real browser: headless Chromium driven by puppeteer-core. Opens index.html
// of a site from file://, follows a category and a volume link, pages forward, searches a file
// name and follows the result to its row; checks that every internal link of every page resolves
// and that axe-core finds no violation of "serious" or "critical" impact; keeps a screenshot of the
// index and of a search.
//
// Usage: node site_test.cjs SITE_DIRECTORY SCREENSHOT_DIRECTORY
// The modules are looked for in KORVO_BROWSER_MODULES (a node_modules directory) and the browser at
// CHROMIUM (default /usr/bin/chromium). Without either the test is skipped: exit code 77.
"use strict";

const fs = require("fs");
const path = require("path");
const { pathToFileURL, fileURLToPath } = require("url");

const skipped = 77;
const [siteArgument, shotsArgument] = process.argv.slice(2);
if (!siteArgument || !shotsArgument) {
  console.error("usage: node site_test.cjs SITE_DIRECTORY SCREENSHOT_DIRECTORY");
  process.exit(2);
}
const site = path.resolve(siteArgument);
const shots = path.resolve(shotsArgument);
const browserPath = process.env.CHROMIUM || "/usr/bin/chromium";
const modules = process.env.KORVO_BROWSER_MODULES || "";
if (!fs.existsSync(browserPath)) {
  console.log(`skipped: no browser at ${browserPath} (Debian: apt-get install chromium)`);
  process.exit(skipped);
}
let puppeteer;
let axeSource;
try {
  puppeteer = require(path.join(modules, "puppeteer-core"));
  axeSource = fs.readFileSync(require.resolve(path.join(modules, "axe-core", "axe.min.js")), "utf8");
} catch (error) {
  console.log(`skipped: puppeteer-core and axe-core are not installed in "${modules}" (.ci/run installs them)`);
  process.exit(skipped);
}

let failures = 0;
function check(condition, message) {
  if (!condition) {
    failures += 1;
    console.error(`FAILED: ${message}`);
  }
}

async function axeProblems(page, name) {
  await page.addScriptTag({ content: axeSource });
  const results = await page.evaluate(async () => window.axe.run(document));
  for (const violation of results.violations) {
    const serious = violation.impact === "serious" || violation.impact === "critical";
    console.log(`axe ${name}: ${violation.impact} ${violation.id} (${violation.nodes.length})`);
    check(!serious, `${name}: axe-core reports ${violation.impact} "${violation.id}": ${violation.help}`);
  }
}

// The file a link of a page names, and its fragment.
function target(fromFile, href) {
  const url = new URL(href, pathToFileURL(fromFile));
  return { file: fileURLToPath(url), hash: decodeURIComponent(url.hash.slice(1)) };
}

async function main() {
  fs.mkdirSync(shots, { recursive: true });
  const browser = await puppeteer.launch({
    executablePath: browserPath,
    headless: true,
    args: ["--no-sandbox", "--allow-file-access-from-files", "--disable-gpu"],
  });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1200, height: 900 });
    page.on("pageerror", (error) => check(false, `script error: ${error.message}`));
    const index = path.join(site, "index.html");
    await page.goto(pathToFileURL(index).href);
    check((await page.$eval("h1", (h) => h.textContent)).length > 0, "the index has a heading");
    check(await page.$eval("#search", (form) => !form.hidden), "the script shows the search box");
    await axeProblems(page, "index.html");
    await page.screenshot({ path: path.join(shots, "kor2html-index.png"), fullPage: false });

    // A category, then its next page.
    await Promise.all([page.waitForNavigation(), page.click("#categories + table a[href^='c-']")]);
    check(/\/c-[^/]*-1\.html$/.test(page.url()), `a category link opens page 1 of a category: ${page.url()}`);
    await axeProblems(page, "a category page");
    const next = await page.$("a[rel=next]");
    check(next !== null, "the category has a next page");
    if (next) {
      await Promise.all([page.waitForNavigation(), next.click()]);
      check(/-2\.html$/.test(page.url()), `the next page is page 2: ${page.url()}`);
      check((await page.$$("tbody tr[id^='f-']")).length > 0, "page 2 lists files");
    }
    // A volume.
    await page.goto(pathToFileURL(index).href);
    await Promise.all([page.waitForNavigation(), page.click("#volumes + table a[href^='v-']")]);
    check(/\/v-[^/]*-1\.html$/.test(page.url()), `a volume link opens page 1 of a volume: ${page.url()}`);
    await axeProblems(page, "a volume page");

    // A search for a name taken from a page, followed to its row.
    const wanted = await page.$eval("tbody tr[id^='f-'] th", (th) => th.textContent);
    await page.goto(pathToFileURL(index).href);
    await page.type("#q", wanted.slice(0, Math.max(3, wanted.length - 2)).toLowerCase());
    await page.click("#search button");
    await page.waitForSelector("#results ul li a", { timeout: 10000 });
    await axeProblems(page, "index.html with search results");
    await page.screenshot({ path: path.join(shots, "kor2html-search.png"), fullPage: false });
    const results = await page.$$eval("#results li a", (links) => links.map((a) => a.textContent));
    check(results.includes(wanted), `the search finds ${wanted} among ${results.join(", ")}`);
    const resultLink = await page.$$("#results li a");
    const position = results.indexOf(wanted);
    if (position >= 0) {
      await Promise.all([page.waitForNavigation(), resultLink[position].click()]);
      const hash = decodeURIComponent(new URL(page.url()).hash.slice(1));
      const row = await page.$(`[id="${hash}"]`);
      check(row !== null, `the result leads to the row ${hash}`);
      if (row) {
        check((await row.$eval("th", (th) => th.textContent)) === wanted, "the row is the file searched for");
        check(await row.evaluate((r) => r.matches(":target")), "the row is the target of the page");
      }
    }
    const none = "ZZZZZZZZZ";
    await page.goto(pathToFileURL(index).href);
    await page.type("#q", none);
    await page.click("#search button");
    await page.waitForFunction(() => document.querySelector("#results p") !== null);
    check((await page.$$("#results li")).length === 0, "a name that no file has finds nothing");

    // Every internal link of every page, read from the files: its file exists and, where it names one, the id is there.
    const pages = fs.readdirSync(site).filter((name) => name.endsWith(".html"));
    const idsOf = new Map();
    const hasId = (file, id) => {
      if (!idsOf.has(file)) {
        const text = fs.readFileSync(file, "utf8");
        idsOf.set(file, new Set([...text.matchAll(/ id="([^"]*)"/g)].map((m) => m[1])));
      }
      return idsOf.get(file).has(id);
    };
    let links = 0;
    for (const name of pages) {
      const file = path.join(site, name);
      // The pages write every link as a plain attribute in double quotes, without references.
      const hrefs = [...fs.readFileSync(file, "utf8").matchAll(/ (?:href|src)="([^"]*)"/g)].map((m) => m[1]);
      for (const href of hrefs) {
        const to = target(file, href);
        links += 1;
        if (!fs.existsSync(to.file)) {
          check(false, `${name}: ${href} names no file`);
        } else if (to.hash !== "") {
          check(hasId(to.file, to.hash), `${name}: ${href} names no row`);
        }
      }
    }
    console.log(`${pages.length} pages, ${links} links checked`);
  } finally {
    await browser.close();
  }
  if (failures > 0) {
    console.error(`${failures} checks failed`);
    process.exit(1);
  }
  console.log(`screenshots: ${path.join(shots, "kor2html-index.png")} ${path.join(shots, "kor2html-search.png")}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
