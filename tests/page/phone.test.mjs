// Phones and tablets, against the filled-in fake: every target of a touch screen is
// at least 44 × 44 px, no text is below 12 px and no tab name is cut, a word breaks only
// where it is too long for its line, and a focused control shows its whole focus ring
// and is not hidden under the sticky header or the phone's fixed tab bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, openTabParts, job, attr } from './support.mjs';
import { richFake } from './fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Opens the page at the album and calls check(where) in every view: the album card,
// a folder of 30 folders as tiles with the A–Z bar, and every other tab with its open
// parts (the log, "Mehr dazu", the folder picker).
async function tour(opts, check) {
  const { fake, album, root } = richFake({ albums: 30 });
  fake.status.queue.push(job(5, 'fehler', { message: 'Datei nicht lesbar', seconds: 0 }), job(6, 'vorhanden', { message: 'existiert schon im Ziel und wird darum nicht noch einmal gerechnet, auch wenn es wieder in die Liste kommt' }));
  const { page, context, errors } = await openPage(browser, fake, { ...opts, hash: '#bib=' + encodeURIComponent(album) });
  await page.waitForSelector('.album h2');
  await check(page, 'album card');
  await page.click(`.trail [data-act=open]${attr('data-arg', root)}`);
  await page.waitForSelector('#bibl .tile');
  await check(page, 'cover tiles');
  for (const tab of ['queue', 'ram', 'klang', 'setup']) {
    await openTabParts(page, tab);
    await check(page, tab);
  }
  assert.deepEqual(errors.map(String), []);
  await context.close();
}

// Every visible control whose target is below 44 × 44 px; a checkbox is tapped
// through its label.
const smallTargets = page => page.evaluate(() => [...document.querySelectorAll('button, a[href], input, summary')]
  .filter(el => el.getClientRects().length > 0 && getComputedStyle(el).visibility === 'visible')
  .map(el => {
    const target = el.type === 'checkbox' ? el.closest('label') || el : el;
    const r = target.getBoundingClientRect();
    return { what: (el.getAttribute('aria-label') || el.innerText || el.placeholder || el.type || '').slice(0, 30), w: Math.round(r.width * 10) / 10, h: Math.round(r.height * 10) / 10 };
  })
  .filter(x => x.w < 44 || x.h < 44));

for (const viewport of [{ width: 390, height: 844 }, { width: 768, height: 1024 }, { width: 1024, height: 768 }]) {
  test(`a touch screen of ${viewport.width} px: every target is at least 44 × 44 px`, () => tour({ viewport, hasTouch: true }, async (page, where) => {
    assert.deepEqual(await smallTargets(page), [], `targets below 44 × 44 px: ${where}`);
  }));
}

// Texts below 12 px, and tab names that do not fit their tab.
const smallTexts = page => page.evaluate(() => {
  const faults = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!node.textContent.trim() || el.closest('script, style, .vh') || el.getClientRects().length === 0) continue;
    const size = parseFloat(getComputedStyle(el).fontSize);
    if (size < 12) faults.push(`„${node.textContent.trim().slice(0, 20)}“ ${size} px`);
  }
  for (const span of document.querySelectorAll('#tabs [role=tab] span')) {
    if (span.scrollWidth > span.clientWidth + 0.5 || span.scrollHeight > span.clientHeight + 0.5) {
      faults.push(`the tab name „${span.textContent}“ is cut`);
    }
  }
  return faults;
});

// Words split across two lines although their line would hold them whole. A word may
// break after a hyphen and where it carries a soft hyphen. The line is that of the
// row or column the text lies in: a flex or grid item may not be squeezed below a
// word that its container would hold.
const brokenWords = page => page.evaluate(() => {
  const faults = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || el.closest('script, style, .vh, [hidden]') || el.getClientRects().length === 0) continue;
    let block = el;
    while (block.parentElement && (getComputedStyle(block).display.startsWith('inline') || /flex|grid/.test(getComputedStyle(block.parentElement).display))) block = block.parentElement;
    const style = getComputedStyle(block);
    const room = block.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const text = node.textContent;
    for (const m of text.matchAll(/[^\s\u00ad-]+-?/g)) {
      if (text[m.index + m[0].length] === '\u00ad' || text[m.index - 1] === '\u00ad') continue;
      const range = document.createRange();
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      const rects = [...range.getClientRects()].filter(r => r.width > 0);
      const lines = new Set(rects.map(r => Math.round(r.top)));
      const width = rects.reduce((sum, r) => sum + r.width, 0);
      if (lines.size > 1 && width <= room) faults.push(`„${m[0]}“ in ${block.tagName}.${block.className}`);
    }
  }
  return faults;
});

for (const viewport of [{ width: 360, height: 760 }, { width: 1280, height: 900 }]) {
  test(`${viewport.width} px: text of at least 12 px, whole tab names, words broken only where too long`, () => tour({ viewport }, async (page, where) => {
    assert.deepEqual(await smallTexts(page), [], `small or cut text: ${where}`);
    assert.deepEqual(await brokenWords(page), [], `words broken in the middle: ${where}`);
  }));
}

// Every focusable control, focused in turn as from the keyboard: its focus ring must
// show (an outline), no scrolling or clipping container may cut the ring, and the
// control must not lie under the sticky header, the A–Z bar or the phone's tab bar.
const focusFaults = page => page.evaluate(() => {
  const faults = [];
  const bars = [document.getElementById('chrome'), document.querySelector('.az')].filter(Boolean);
  const tabBar = document.getElementById('tabnav');
  for (const el of document.querySelectorAll('button:not(:disabled), input, summary, [tabindex="0"]')) {
    if (el.getClientRects().length === 0 || el.closest('[hidden]')) continue;
    el.focus();
    const name = (el.getAttribute('aria-label') || el.innerText || el.type || el.id).trim().slice(0, 24);
    const st = getComputedStyle(el);
    if (!el.matches(':focus-visible') || st.outlineStyle === 'none' || parseFloat(st.outlineWidth) === 0) { faults.push(`${name}: no focus ring`); continue; }
    const r = el.getBoundingClientRect(), out = parseFloat(st.outlineOffset) + parseFloat(st.outlineWidth);
    const ring = { left: r.left - out, right: r.right + out, top: r.top - out, bottom: r.bottom + out };
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const b = a.getBoundingClientRect();
      const inner = { left: b.left + a.clientLeft, top: b.top + a.clientTop, right: b.left + a.clientLeft + a.clientWidth, bottom: b.top + a.clientTop + a.clientHeight };
      const cutX = ring.left < inner.left - 0.5 || ring.right > inner.right + 0.5;
      const cutY = ring.top < inner.top - 0.5 || ring.bottom > inner.bottom + 0.5;
      // A scrolling list cuts what is scrolled out along its own direction only.
      if ((cutX && (s.overflowX === 'hidden' || s.overflowX === 'clip' || s.overflowY !== 'visible' && a.scrollWidth <= a.clientWidth)) ||
          (cutY && (s.overflowY === 'hidden' || s.overflowY === 'clip' || s.overflowX !== 'visible' && a.scrollHeight <= a.clientHeight))) {
        faults.push(`${name}: ring cut by ${a.tagName}.${a.className}`);
      }
    }
    const own = [...bars, tabBar].find(bar => bar && bar.contains(el));
    if (own) continue;
    const under = [...bars, tabBar].filter(bar => {
      if (!bar || getComputedStyle(bar).position === 'static') return false;
      const b = bar.getBoundingClientRect();
      return r.top < b.bottom - 0.5 && r.bottom > b.top + 0.5 && r.left < b.right && r.right > b.left;
    });
    if (under.length) faults.push(`${name}: under ${under.map(b => '#' + (b.id || b.className)).join(', ')}`);
  }
  window.scrollTo(0, 0);
  return faults;
});

for (const viewport of [{ width: 1280, height: 900 }, { width: 390, height: 844 }]) {
  test(`${viewport.width} px: a focused control shows its whole focus ring and lies clear of the header and the tab bar`, () => tour({ viewport }, async (page, where) => {
    await page.keyboard.press('Shift'); // the keyboard is what is used now: focus rings show
    assert.deepEqual(await focusFaults(page), [], `focus: ${where}`);
  }));
}
