// The phone page: draws the application's window snapshots and sends the user's actions back.
// It long-polls "snapshot?after=<version>" and posts one event at a time to "event", in order.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const OVERSCAN = 5;
  const SCROLL_DELAY_MS = 60;

  // Elements drawn for snapshot nodes, by kind and id, so a redraw keeps focus, caret, scroll
  // position and loaded frames.
  let cache = new Map();
  let seen = new Set();
  let lastFirstResponder = null;
  let lastSoundSequence = null;
  let firstWindow = true;

  // ---- events -------------------------------------------------------------------------------

  const outbox = [];
  let sending = false;

  function send(event) {
    // A newer whole value of the same field replaces one not yet sent.
    if (event.type === 'text') {
      const pending = outbox.find((e) => e.type === 'text' && e.id === event.id);
      if (pending) {
        pending.value = event.value;
        return;
      }
    }
    outbox.push(event);
    pump();
  }

  async function pump() {
    if (sending) return;
    sending = true;
    while (outbox.length) {
      const event = outbox.shift();
      try {
        const response = await fetch('event', {
          method: 'POST',
          // The server takes events only with this header, which no other site can send.
          headers: { 'Content-Type': 'application/json', 'X-Quilm-Page': '1' },
          body: JSON.stringify(event),
        });
        // A response left unread counts as an aborted request.
        await response.text();
      } catch (e) {
        // The next snapshot poll shows that the application is gone.
      }
    }
    sending = false;
  }

  // ---- helpers ------------------------------------------------------------------------------

  // Text from the application (names, subjects) takes its direction from its own first strong
  // character and is isolated, so a right-to-left name cannot reorder what is drawn around it.
  function named(el) {
    el.dir = 'auto';
    return el;
  }

  function h(tag, className, text) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined && text !== null) {
      el.textContent = String(text);
      named(el);
    }
    return el;
  }

  function imageUrl(name) {
    return 'img/' + encodeURIComponent(name);
  }

  function syncChildren(parent, list) {
    for (let i = 0; i < list.length; i++) {
      const have = parent.childNodes[i];
      if (have !== list[i]) parent.insertBefore(list[i], have || null);
    }
    while (parent.childNodes.length > list.length) parent.removeChild(parent.lastChild);
  }

  function cached(key, create) {
    let el = cache.get(key);
    if (!el) {
      el = create();
      cache.set(key, el);
    }
    seen.add(key);
    return el;
  }

  function setImage(img, name) {
    const url = name ? imageUrl(name) : '';
    if (img.getAttribute('src') !== url) {
      if (url) img.setAttribute('src', url);
      else img.removeAttribute('src');
    }
    img.hidden = !name;
  }

  function holdable(el, id) {
    el.addEventListener('pointerdown', () => send({ type: 'touchDown', id: el.dataset.id || id }));
    el.addEventListener('pointerup', () => send({ type: 'touchUp', id: el.dataset.id || id }));
  }

  // ---- nodes --------------------------------------------------------------------------------

  const makers = {
    view: () => h('div', 'view'),
    label: () => named(h('div', 'label')),
    button: (node) => {
      const el = h('button', 'button');
      el.type = 'button';
      el.append(h('img', 'button-image'), named(h('span', 'button-title')));
      holdable(el, node.id);
      el.addEventListener('click', () => send({ type: 'tap', id: el.dataset.id }));
      return el;
    },
    field: () => {
      const el = h('input', 'field');
      el.autocomplete = 'off';
      el.spellcheck = false;
      el.addEventListener('input', () => send({ type: 'text', id: el.dataset.id, value: el.value }));
      el.addEventListener('focus', () => {
        if (el.dataset.masked === '1') el.value = '';
        send({ type: 'focus', id: el.dataset.id });
      });
      el.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          send({ type: 'return', id: el.dataset.id });
        }
      });
      return el;
    },
    textView: () => {
      const el = h('textarea', 'textview');
      el.addEventListener('input', () => send({ type: 'text', id: el.dataset.id, value: el.value }));
      el.addEventListener('focus', () => send({ type: 'focus', id: el.dataset.id }));
      return el;
    },
    switch: () => {
      const el = h('label', 'switch');
      const box = h('input');
      box.type = 'checkbox';
      el.append(box, h('span', 'switch-track'));
      box.addEventListener('change', () =>
        send({ type: 'switch', id: el.dataset.id, on: box.checked }));
      return el;
    },
    segmented: () => h('div', 'segmented'),
    picker: () => h('div', 'picker'),
    image: () => {
      const el = h('img', 'image');
      el.alt = '';
      el.addEventListener('click', () => send({ type: 'tap', id: el.dataset.id }));
      return el;
    },
    activity: () => h('span', 'spinner'),
    web: () => {
      const el = h('iframe', 'web');
      // No scripts and an opaque origin; links may only open a new browsing context.
      el.setAttribute('sandbox', 'allow-popups allow-popups-to-escape-sandbox');
      el.setAttribute('referrerpolicy', 'no-referrer');
      return el;
    },
    table: makeTable,
  };

  const updaters = {
    view: (el, node) => syncChildren(el, (node.children || []).map(nodeEl)),
    label: (el, node) => {
      const lines = Array.isArray(node.lines) && node.lines.length ? node.lines : null;
      if (lines) {
        syncChildren(el, lines.map((line, i) => h('div', i ? 'label-line sub' : 'label-line', line)));
      } else if (el.textContent !== String(node.text ?? '') || el.childElementCount) {
        el.textContent = node.text ?? '';
      }
    },
    button: (el, node) => {
      el.className = 'button ' + (node.style || 'rounded');
      el.disabled = node.enabled === false;
      setImage(el.firstChild, node.image);
      // An information button is drawn as its sign; its title is its name for screen readers.
      const info = node.style === 'info' && !node.image;
      el.lastChild.textContent = info ? 'i' : node.title ?? '';
      if (info && node.title) el.setAttribute('aria-label', node.title);
      else el.removeAttribute('aria-label');
    },
    field: (el, node) => {
      const secure = !!node.secure;
      el.type = secure ? 'password' : 'text';
      el.placeholder = node.placeholder ?? '';
      el.disabled = node.enabled === false;
      const modes = { email: 'email', url: 'url', number: 'numeric' };
      el.inputMode = modes[node.keyboard] || 'text';
      // A secure value arrives masked: shown as such, so a set password does not look empty;
      // focusing the field clears the mask, and what is typed there replaces the password.
      el.dataset.masked = secure && node.value ? '1' : '';
      if (document.activeElement !== el && el.value !== (node.value ?? '')) {
        el.value = node.value ?? '';
      }
    },
    textView: (el, node) => {
      el.readOnly = node.editable === false;
      el.disabled = node.enabled === false;
      if (document.activeElement !== el && el.value !== (node.value ?? '')) el.value = node.value ?? '';
    },
    switch: (el, node) => {
      const box = el.firstChild;
      box.checked = !!node.on;
      box.disabled = node.enabled === false;
    },
    segmented: (el, node) => {
      const segments = node.segments || [];
      const images = node.images || [];
      const enabled = node.enabledSegments || [];
      syncChildren(el, segments.map((title, index) => {
        const b = cached('segment:' + node.id + ':' + index, () => {
          const s = named(h('button', 'segment'));
          s.type = 'button';
          s.addEventListener('click', () =>
            send({ type: 'segment', id: el.dataset.id, index: Number(s.dataset.index) }));
          return s;
        });
        b.dataset.index = String(index);
        if (images[index]) {
          const img = b.firstChild && b.firstChild.tagName === 'IMG' ? b.firstChild : h('img', 'segment-image');
          img.alt = title || '';
          setImage(img, images[index]);
          if (b.firstChild !== img || b.childNodes.length !== 1) b.replaceChildren(img);
        } else {
          b.textContent = title;
        }
        b.classList.toggle('selected', node.selected === index);
        b.disabled = node.enabled === false || enabled[index] === false;
        return b;
      }));
    },
    picker: (el, node) => {
      const components = node.components || [];
      syncChildren(el, components.map((titles, component) => {
        const select = cached('pick:' + node.id + ':' + component, () => {
          const s = h('select', 'picker-component');
          s.addEventListener('change', () => send({
            type: 'pick', id: el.dataset.id, component: Number(s.dataset.component),
            row: s.selectedIndex,
          }));
          return s;
        });
        select.dataset.component = String(component);
        const wanted = JSON.stringify(titles);
        if (select.dataset.titles !== wanted) {
          select.dataset.titles = wanted;
          syncChildren(select, titles.map((t) => h('option', null, t)));
        }
        const selected = (node.selected || [])[component] ?? -1;
        if (select.selectedIndex !== selected) select.selectedIndex = selected;
        select.disabled = node.enabled === false;
        return select;
      }));
    },
    image: (el, node) => setImage(el, node.image),
    activity: (el, node) => { el.hidden = !node.animating; },
    web: (el, node) => {
      if (node.src && el.getAttribute('src') !== node.src) el.setAttribute('src', node.src);
      el.style.height = (node.height > 0 ? node.height : 200) + 'px';
    },
    table: updateTable,
  };

  function nodeEl(node) {
    const kind = makers[node.kind] ? node.kind : 'view';
    const el = cached(kind + ':' + node.id, () => makers[kind](node));
    el.dataset.id = node.id;
    updaters[kind](el, node);
    if (kind !== 'activity') el.hidden = !!node.hidden;
    else if (node.hidden) el.hidden = true;
    el.classList.toggle('disabled', node.enabled === false);
    // A look names a style of this page; anything but a plain name is ignored.
    const look = typeof node.look === 'string' && /^[a-z][a-z-]{0,30}$/.test(node.look) ? node.look : '';
    if (el.dataset.look && el.dataset.look !== look) el.classList.remove('look-' + el.dataset.look);
    if (look) el.classList.add('look-' + look);
    el.dataset.look = look;
    return el;
  }

  // ---- tables -------------------------------------------------------------------------------

  // Only the rows in view exist: the body has the height of all rows, the rows sit at their
  // offsets, and scrolling asks the application for the rows of the new range.
  function makeTable() {
    const el = h('div', 'table');
    const body = h('div', 'table-body');
    el.append(body);
    el.addEventListener('scroll', () => {
      clearTimeout(el._scrollTimer);
      el._scrollTimer = setTimeout(() => requestRange(el), SCROLL_DELAY_MS);
    });
    body.addEventListener('click', (e) => {
      const acc = e.target.closest('.acc-detail');
      const rowEl = e.target.closest('.row');
      if (!rowEl || e.target.closest('.row-controls')) return;
      const event = {
        type: acc ? 'accessory' : 'selectRow', id: el.dataset.id,
        section: Number(rowEl.dataset.section), row: Number(rowEl.dataset.row),
      };
      send(event);
    });
    return el;
  }

  function tableGeometry(node) {
    const grouped = node.style === 'grouped';
    const rowHeight = node.rowHeight > 0 ? node.rowHeight : 44;
    const sections = node.sections && node.sections.length
      ? node.sections : [{ rowCount: node.rowCount || 0, firstRow: 0 }];
    const headerHeight = grouped ? 34 : 22;
    let y = grouped ? 10 : 0;
    const layout = sections.map((s) => {
      const top = y;
      y += s.header ? headerHeight : (grouped ? 10 : 0);
      const rowsTop = y;
      y += (s.rowCount || 0) * rowHeight;
      const footerTop = y;
      y += s.footer ? 30 : 0;
      y += grouped ? 10 : 0;
      return { top, rowsTop, footerTop, rowCount: s.rowCount || 0, firstRow: s.firstRow || 0,
        header: s.header, footer: s.footer };
    });
    return { grouped, rowHeight, layout, height: y, headerHeight };
  }

  // The global row at a vertical offset.
  function rowAt(geometry, offset) {
    for (const s of geometry.layout) {
      if (offset < s.rowsTop + s.rowCount * geometry.rowHeight || s === geometry.layout.at(-1)) {
        const local = Math.floor((offset - s.rowsTop) / geometry.rowHeight);
        return s.firstRow + Math.max(0, Math.min(s.rowCount - 1, local));
      }
    }
    return 0;
  }

  function wantedRange(el) {
    const geometry = el._geometry;
    const node = el._node;
    if (!geometry || !node) return null;
    const total = node.rowCount || 0;
    const top = rowAt(geometry, el.scrollTop);
    const bottom = rowAt(geometry, el.scrollTop + el.clientHeight);
    const first = Math.max(0, top - OVERSCAN);
    const last = Math.min(total - 1, bottom + OVERSCAN);
    return { first, count: Math.max(0, last - first + 1), top, bottom };
  }

  function requestRange(el) {
    const range = wantedRange(el);
    if (!range || !(el._node.rowCount > 0)) return;
    const visible = el._node.visible || { first: 0, count: 0 };
    const covered = range.top >= visible.first && range.bottom < visible.first + visible.count;
    const key = range.first + ':' + range.count;
    // One request per range: the answer may cover less when the application clamps it.
    if (covered || el._lastAsked === key) return;
    el._lastAsked = key;
    send({ type: 'scroll', id: el.dataset.id, first: range.first, count: range.count });
  }

  function updateTable(el, node) {
    const geometry = tableGeometry(node);
    const fresh = !el._node;
    el._geometry = geometry;
    el._node = node;
    el.className = 'table ' + (geometry.grouped ? 'grouped' : 'plain') +
      (node.editing ? ' editing' : '');
    const body = el.firstChild;
    body.style.height = geometry.height + 'px';
    // Beside other views a table keeps its own height, up to a screenful, and scrolls inside.
    const available = $('content').clientHeight || 416;
    el.style.minHeight = Math.min(geometry.height, available) + 'px';

    const parts = [];
    geometry.layout.forEach((s, index) => {
      if (s.header) {
        const header = cached('header:' + node.id + ':' + index, () => named(h('div', 'table-header')));
        header.textContent = s.header;
        header.style.top = s.top + 'px';
        header.style.height = geometry.headerHeight + 'px';
        parts.push(header);
      }
      if (s.footer) {
        const footer = cached('footer:' + node.id + ':' + index, () => named(h('div', 'table-footer')));
        footer.textContent = s.footer;
        footer.style.top = s.footerTop + 'px';
        parts.push(footer);
      }
    });
    for (const row of node.rows || []) {
      const s = geometry.layout[row.section] || geometry.layout[0];
      const rowEl = cached('row:' + node.id + ':' + row.id, makeRow);
      updateRow(rowEl, row, s, geometry);
      parts.push(rowEl);
    }
    syncChildren(body, parts);

    if (fresh && node.visible && node.visible.first > 0) {
      // A restored screen opens at the rows the application last showed.
      requestAnimationFrame(() => {
        el.scrollTop = offsetOfRow(geometry, node.visible.first);
      });
    }
    // Ask for the rows once the table has its size, when the application sent too few.
    requestAnimationFrame(() => requestRange(el));
  }

  function offsetOfRow(geometry, globalRow) {
    for (const s of geometry.layout) {
      if (globalRow < s.firstRow + s.rowCount) {
        return s.rowsTop + (globalRow - s.firstRow) * geometry.rowHeight;
      }
    }
    return 0;
  }

  function makeRow() {
    const el = h('div', 'row');
    const image = h('img', 'row-image');
    image.alt = '';
    const main = h('div', 'row-main');
    const controls = h('div', 'row-controls');
    const accessory = h('div', 'row-accessory');
    el.append(image, main, controls, accessory);
    return el;
  }

  function updateRow(el, row, s, geometry) {
    const [image, main, controls, accessory] = el.children;
    el.dataset.section = String(row.section ?? 0);
    el.dataset.row = String(row.row ?? 0);
    el.style.top = (s.rowsTop + (row.row ?? 0) * geometry.rowHeight) + 'px';
    el.style.height = geometry.rowHeight + 'px';
    el.classList.toggle('selected', !!row.selected);
    el.classList.toggle('dimmed', !!row.dimmed);
    const first = (row.row ?? 0) === 0;
    const last = (row.row ?? 0) === s.rowCount - 1;
    el.classList.toggle('first', first);
    el.classList.toggle('last', last);
    setImage(image, row.image);
    main.style.paddingLeft = (row.indent > 0 ? row.indent : 0) + 'px';

    const top = h('div', 'row-top');
    const text = h('span', 'row-text', row.text ?? '');
    top.append(text);
    for (const icon of row.icons || []) {
      const i = h('img', 'row-icon');
      i.alt = '';
      i.src = imageUrl(icon);
      top.append(i);
    }
    if (row.right !== undefined && row.right !== null && row.right !== '') {
      top.append(h('span', 'row-right', row.right));
    }
    const parts = [top];
    if (row.detail) parts.push(h('div', 'row-detail', row.detail));
    for (const line of row.lines || []) parts.push(h('div', 'row-line', line));
    syncChildren(main, parts);
    el.classList.toggle('has-lines', parts.length > 1);

    syncChildren(controls, (row.controls || []).map(nodeEl));
    controls.hidden = !(row.controls && row.controls.length);
    el.classList.toggle('has-controls', !controls.hidden);

    const kind = row.accessory || 'none';
    const accessoryParts = [];
    if (row.accessoryImage) {
      const i = h('img', 'acc-image');
      i.alt = '';
      i.src = imageUrl(row.accessoryImage);
      accessoryParts.push(i);
    } else if (kind === 'disclosure') {
      accessoryParts.push(h('span', 'acc-disclosure'));
    } else if (kind === 'detailDisclosure') {
      accessoryParts.push(h('button', 'acc-detail', '›'));
    } else if (kind === 'checkmark') {
      accessoryParts.push(h('span', 'acc-check', '✓'));
    }
    syncChildren(accessory, accessoryParts);
    accessory.hidden = !accessoryParts.length;
  }

  // ---- bars ---------------------------------------------------------------------------------

  function barItemEl(item) {
    if (item.style === 'flexible') return cached('flex:' + item.id, () => h('span', 'bar-flex'));
    if (item.style === 'fixed') return cached('fixed:' + item.id, () => h('span', 'bar-fixed'));
    if (item.style === 'view' && item.view) return nodeEl(item.view);
    const el = cached('item:' + item.id, () => {
      const b = h('button', 'bar-item');
      b.type = 'button';
      b.append(h('img', 'bar-image'), named(h('span', 'bar-title')));
      holdable(b, item.id);
      b.addEventListener('click', () => send({ type: 'tap', id: b.dataset.id }));
      return b;
    });
    el.dataset.id = item.id;
    el.className = 'bar-item' + (item.style === 'done' ? ' done' : '') +
      (item.image && !item.title ? ' icon-only' : '');
    el.disabled = item.enabled === false;
    setImage(el.firstChild, item.image);
    el.lastChild.textContent = item.title ?? '';
    el.lastChild.hidden = !item.title;
    return el;
  }

  function drawNav(nav) {
    const bar = $('navbar');
    bar.hidden = !nav;
    if (!nav) return;
    $('title').textContent = nav.title ?? '';
    $('prompt').textContent = nav.prompt ?? '';
    $('prompt').hidden = !nav.prompt;
    const left = [];
    if (nav.back) {
      const back = cached('back:' + nav.back.id, () => {
        const b = named(h('button', 'bar-item back'));
        b.type = 'button';
        b.addEventListener('click', () => send({ type: 'tap', id: b.dataset.id }));
        return b;
      });
      back.dataset.id = nav.back.id;
      back.textContent = nav.back.title ?? '';
      left.push(back);
    }
    for (const item of nav.left || []) left.push(barItemEl(item));
    syncChildren($('navleft'), left);
    syncChildren($('navright'), (nav.right || []).map(barItemEl));
  }

  function drawToolbar(items) {
    const bar = $('toolbar');
    bar.hidden = !items;
    syncChildren(bar, (items || []).map(barItemEl));
  }

  // ---- overlays -----------------------------------------------------------------------------

  function drawOverlays(overlays) {
    const layer = $('overlays');
    const list = overlays || [];
    const parts = list.map((overlay, index) => {
      const top = index === list.length - 1;
      const el = cached('overlay:' + overlay.id, () => h('div', 'overlay'));
      el.className = 'overlay ' + (overlay.kind === 'sheet' ? 'sheet' : 'alert') +
        (top ? ' top' : '');
      // Rebuilding the box would blur its field; a box whose content is unchanged stays.
      const signature = JSON.stringify({ ...overlay, field: overlay.field && overlay.field.id });
      const field = overlay.field ? nodeEl(overlay.field) : null;
      if (el.dataset.signature === signature && (!field || el.contains(field))) return el;
      el.dataset.signature = signature;
      const box = h('div', 'overlay-box');
      if (overlay.title) box.append(h('div', 'overlay-title', overlay.title));
      if (overlay.message) box.append(h('div', 'overlay-message', overlay.message));
      if (field) box.append(field);
      const buttons = h('div', 'overlay-buttons');
      const titles = overlay.buttons || [];
      if (overlay.kind !== 'sheet' && titles.length === 2) buttons.classList.add('pair');
      for (const button of titles) {
        const b = h('button', 'overlay-button ' + (button.style || 'default'), button.title);
        b.type = 'button';
        b.addEventListener('click', () => {
          if (overlay.field && field) {
            send({ type: 'text', id: overlay.field.id, value: field.value });
          }
          send({ type: 'alertButton', id: overlay.id, index: button.index });
        });
        buttons.append(b);
      }
      box.append(buttons);
      syncChildren(el, [box]);
      return el;
    });
    syncChildren(layer, parts);
  }

  // ---- status bar, sounds -------------------------------------------------------------------

  function drawStatus(win) {
    const badge = $('badge');
    badge.hidden = !(win.badge > 0);
    badge.textContent = win.badge > 0 ? String(win.badge) : '';
    $('activity').hidden = !win.activity;
  }

  function playSounds(sounds) {
    const list = sounds || [];
    const newest = list.reduce((m, s) => Math.max(m, s.sequence || 0), 0);
    if (lastSoundSequence === null) {
      // Sounds from before the page opened are not replayed.
      lastSoundSequence = newest;
      return;
    }
    for (const sound of list) {
      if (!(sound.sequence > lastSoundSequence)) continue;
      if (sound.url) {
        const audio = new Audio(sound.url);
        audio.play().catch(() => {});
      } else {
        const phone = $('phone');
        phone.classList.remove('shake');
        void phone.offsetWidth;
        phone.classList.add('shake');
      }
    }
    lastSoundSequence = Math.max(lastSoundSequence, newest);
  }

  // Pages the application opened: the browser would block a window opened without a click,
  // so the newest one is offered as a link. Only web and mail addresses leave the page.
  let lastOpenSequence = null;
  function offerOpenedUrls(opened) {
    const list = opened || [];
    const newest = list.reduce((m, o) => Math.max(m, o.sequence || 0), 0);
    if (lastOpenSequence === null) {
      lastOpenSequence = newest;
      return;
    }
    for (const entry of list) {
      if (!(entry.sequence > lastOpenSequence)) continue;
      if (typeof entry.url !== 'string' || !/^(https?:|mailto:)/i.test(entry.url)) continue;
      const bar = $('openlink');
      const link = bar.firstChild;
      link.href = entry.url;
      // The address as it reads: the application sends it without direction controls, which
      // could make one address look like another.
      const text = typeof entry.text === 'string' ? entry.text : entry.url;
      link.textContent = text.replace(/[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g, '');
      bar.hidden = false;
    }
    lastOpenSequence = Math.max(lastOpenSequence, newest);
  }

  function tick() {
    const now = new Date();
    $('clock').textContent = now.getHours() + ':' + String(now.getMinutes()).padStart(2, '0');
  }

  // ---- window -------------------------------------------------------------------------------

  function draw(win) {
    seen = new Set();
    if (!win || !win.screen) {
      syncChildren($('content'), []);
      drawNav(null);
      drawToolbar(null);
      drawOverlays([]);
    } else {
      const screen = win.screen;
      drawNav(screen.nav);
      syncChildren($('content'), screen.content ? [nodeEl(screen.content)] : []);
      drawToolbar(screen.toolbar);
      drawOverlays(win.overlays);
    }
    if (win) {
      drawStatus(win);
      playSounds(win.sounds);
      offerOpenedUrls(win.openUrls);
      focusResponder(win.firstResponder);
    }
    for (const key of cache.keys()) {
      if (!seen.has(key)) cache.delete(key);
    }
    firstWindow = false;
  }

  function focusResponder(id) {
    // A window drawn before the application has seen the user's latest moves may still name a
    // field the user has left; moving focus back there would send the typing to the wrong field.
    if (sending || outbox.length) return;
    if (id === lastFirstResponder) return;
    lastFirstResponder = id;
    if (!id) return;
    const el = cache.get('field:' + id) || cache.get('textView:' + id);
    if (el && document.activeElement !== el) el.focus({ preventScroll: true });
  }

  // ---- long poll ----------------------------------------------------------------------------

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function poll() {
    let version = 0;
    for (;;) {
      try {
        const response = await fetch('snapshot?after=' + version, { cache: 'no-store' });
        if (!response.ok) throw new Error('status ' + response.status);
        const data = await response.json();
        $('offline').hidden = true;
        if (data.version !== version || firstWindow) {
          version = data.version;
          draw(data.window);
          document.body.dataset.version = String(version);
        }
      } catch (e) {
        $('offline').hidden = false;
        await sleep(1000);
      }
    }
  }

  $('openlink').addEventListener('click', (e) => {
    if (e.target.closest('a, button')) $('openlink').hidden = true;
  });
  tick();
  setInterval(tick, 10000);
  poll();
})();
