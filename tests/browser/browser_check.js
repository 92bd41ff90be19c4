// Loads the pages that pages.tcl wrote into headless Chromium and records
// every script that runs in them, then follows every link of every page.
//
//   node browser_check.js OUTDIR CHROMIUM
//
// Chromium is driven through its DevTools protocol over a pipe
// (--remote-debugging-pipe), so nothing but Node and the browser is needed.
// The pages are served from OUTDIR under http://quillet.test/ by answering
// the browser's requests from the protocol; any other address gets an
// empty page, so nothing leaves the machine and a followed link lands on a
// page without script.  The pages themselves hold no script: the checks
// run through the protocol, marked with a source name of their own, and
// every other script the debugger sees compiled (an inline script, an
// event handler, a javascript: address, a frame's document), every script
// that fails to compile and every dialog counts as payload script.
//
// Each folder of OUTDIR/manifest.json is loaded as one page: its index.html
// holds the folder's pages in frames of their own, each page the sections
// of "group" texts.  For a -safe folder the browser's own reading of each
// page is checked too: only the renderer's tags and attributes and those of
// the page around them, and every link and image address resolving to
// http, https, ftp or mailto.  Then every link is clicked: links within the
// page in place, others into a fresh frame.
//
// The folder "untrusted" has a check for each page, named in the manifest:
// no header of the text may be reachable as a bare name of the page nor
// take an id of the page's own elements; every fragment link, clicked,
// must land on a header of its page; the text typed must show; and a link
// text must read in the order it was written.  Its pages without the
// protection must fail the same checks, so that the checks can fail.
//
// Exits with status 1 when any script runs in a -safe page, when a page
// fails the check, or when fewer than 40% of the texts run script in the
// plain folder (the texts must have teeth).  The figures go to stdout and
// to OUTDIR/summary.json.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const ORIGIN = 'http://quillet.test';
const HARNESS = 'quillet-harness';
const LOAD_TIMEOUT_MS = 30000;
// After loading and after following, a page is given until nothing has run
// for this long (timers, image errors, followed links), within a limit.
const QUIET_MS = 1000;
const QUIET_LIMIT_MS = 10000;
const TOTAL_TIMEOUT_MS = 8 * 60 * 1000;
// Folders are loaded in this many tabs at once.
const TABS = Math.max(1, Math.min(4, os.cpus().length - 1));
const PLAIN_SHARE = 0.4;

const [outdir, chromium] = process.argv.slice(2);
if (!outdir || !chromium) {
	console.error('usage: node browser_check.js OUTDIR CHROMIUM');
	process.exit(2);
}
const manifest = JSON.parse(fs.readFileSync(path.join(outdir, 'manifest.json'), 'utf8'));

// ---- the browser and its protocol ----

function launch() {
	const profile = fs.mkdtempSync(path.join(outdir, 'profile-'));
	const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
		'--disable-background-networking', '--disable-component-update', '--disable-sync',
		'--user-data-dir=' + profile, '--remote-debugging-pipe',
		// Every frame in the page's process, where the page's debugger sees it.
		'--disable-features=IsolateOrigins,site-per-process', '--disable-site-isolation-trials',
		'about:blank'];
	// Chromium's sandbox cannot start as root; a user keeps it.
	if (process.geteuid && process.geteuid() === 0)
		args.unshift('--no-sandbox');
	const child = spawn(chromium, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
	let stderr = '';
	child.stderr.on('data', d => {
		stderr = (stderr + d).slice(-4000);
	});
	const browser = { child, profile, closing: false };
	child.once('exit', code => {
		if (browser.closing)
			return;
		console.error(`browser check: Chromium stopped (${code}):\n${stderr}`);
		process.exit(1);
	});
	return browser;
}

class Protocol {
	constructor(child) {
		this.out = child.stdio[3];
		this.next = 1;
		this.pending = new Map();
		this.listeners = [];
		let buffered = '';
		child.stdio[4].on('data', chunk => {
			buffered += chunk.toString('utf8');
			let end;
			while ((end = buffered.indexOf('\0')) >= 0) {
				this.dispatch(JSON.parse(buffered.slice(0, end)));
				buffered = buffered.slice(end + 1);
			}
		});
	}

	dispatch(message) {
		if (message.id !== undefined && this.pending.has(message.id)) {
			const { resolve, reject, method } = this.pending.get(message.id);
			this.pending.delete(message.id);
			if (message.error)
				reject(new Error(method + ': ' + JSON.stringify(message.error)));
			else
				resolve(message.result);
			return;
		}
		for (const listener of this.listeners)
			listener(message);
	}

	send(method, params = {}, sessionId = undefined) {
		const id = this.next++;
		const message = { id, method, params };
		if (sessionId)
			message.sessionId = sessionId;
		this.out.write(JSON.stringify(message) + '\0');
		return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject, method }));
	}

	on(listener) {
		this.listeners.push(listener);
	}
}

// ---- serving the pages ----

// The file of OUTDIR that an address of the test origin names, or null.
function fileOf(url) {
	if (!url.startsWith(ORIGIN + '/'))
		return null;
	let relative;
	try {
		relative = decodeURIComponent(new URL(url).pathname).replace(/^\/+/, '');
	} catch (error) {
		return null; // an escape that decodes to no text names no page
	}
	const file = path.resolve(outdir, relative);
	const inside = file.startsWith(path.resolve(outdir) + path.sep) && !relative.startsWith('profile-');
	return inside && fs.existsSync(file) && fs.statSync(file).isFile() ? file : null;
}

// A page of OUTDIR for an address of the test origin, else an empty page.
function answer(url) {
	const file = fileOf(url);
	const body = file ? fs.readFileSync(file) : Buffer.alloc(0);
	return {
		responseCode: 200,
		responseHeaders: [{ name: 'Content-Type', value: 'text/html; charset=utf-8' }],
		body: body.toString('base64'),
	};
}

// ---- what runs in a page ----

// The frames of the page by id: parent and name, so that a script is
// traced to the page whose frame ("p-N") it ran in.
class FrameTree {
	constructor() {
		this.parent = new Map();
		this.name = new Map();
	}

	attached(frameId, parentId) {
		if (parentId)
			this.parent.set(frameId, parentId);
	}

	navigated(frame) {
		if (frame.parentId)
			this.parent.set(frame.id, frame.parentId);
		this.name.set(frame.id, frame.name || '');
	}

	// The number of the page whose frame holds frameId, or -1.
	pageOf(frameId) {
		for (let id = frameId, steps = 0; id && steps < 64; id = this.parent.get(id), steps++) {
			const match = /^p-(\d+)$/.exec(this.name.get(id) || '');
			if (match)
				return Number(match[1]);
		}
		return -1;
	}
}

// The checks that run in the page, through the protocol.  collect reads
// every page's frame: what the browser made of it, against the renderer's
// vocabulary and the page around the texts (a section of the texts, or
// the renderer's own with its class).
function collect(vocabulary) {
	const around = { html: [], head: [], meta: ['charset'], title: [], body: [], section: [], nav: [], main: [] };
	const allowed = Object.assign({}, around, vocabulary);
	const schemes = ['http:', 'https:', 'ftp:', 'mailto:'];
	return [...document.querySelectorAll('iframe[name^="p-"]')].map(frame => {
		const n = Number(frame.name.slice(2));
		const doc = frame.contentDocument;
		if (!doc || !doc.body)
			return { n, faults: ['no document'] };
		const faults = [];
		const schemeOf = address => {
			try {
				return new URL(address).protocol;
			} catch (error) {
				return 'none';
			}
		};
		for (const element of doc.querySelectorAll('*')) {
			const name = element.localName;
			if (!(name in allowed) || element.namespaceURI !== 'http://www.w3.org/1999/xhtml') {
				faults.push('element ' + name);
				continue;
			}
			for (const attribute of element.getAttributeNames())
				if (!allowed[name].includes(attribute))
					faults.push(name + ' with ' + attribute);
			const address = name === 'a' && element.hasAttribute('href') ? element.href
				: name === 'img' ? element.src : null;
			if (address !== null && !schemes.includes(schemeOf(address)))
				faults.push(name + ' to ' + address);
		}
		return { n, faults };
	});
}

// Clicks every link of every page: one within the page in place, any other
// into a fresh frame of its own, so that the page stays for the next.
function follow() {
	let followed = 0;
	for (const frame of document.querySelectorAll('iframe[name^="p-"]')) {
		const doc = frame.contentDocument;
		if (!doc || !doc.body)
			continue;
		[...doc.querySelectorAll('a[href]')].forEach((link, k) => {
			if (!link.getAttribute('href').startsWith('#')) {
				const probe = doc.createElement('iframe');
				probe.name = frame.name + '-link-' + k;
				doc.body.appendChild(probe);
				link.target = probe.name;
			}
			link.click();
			followed++;
		});
	}
	return followed;
}

// The checks of the folder "untrusted", one for each page: the faults
// found, and the fragment links clicked.
function untrusted(checks) {
	const faults = [];
	let followed = 0;
	const identifier = /^[A-Za-z_$][A-Za-z0-9_$]*$/;
	const checkers = {
		// The names a header takes: bare names that lead to it and ids of
		// the page's own elements it takes over.
		names(check, win, doc) {
			const headers = new Set(doc.querySelectorAll('h1, h2, h3, h4, h5, h6'));
			const isHeader = value => headers.has(value) ||
				(value instanceof win.HTMLCollection && [...value].some(e => headers.has(e)));
			const names = new Set(check.names);
			for (const header of headers)
				if (identifier.test(header.id))
					names.add(header.id);
			const taken = [...names].filter(name => isHeader(win[name]));
			taken.push(...check.pageIds.filter(id => {
				const element = doc.getElementById(id);
				return !element || element.localName !== 'div';
			}).map(id => 'id ' + id));
			if (check.taken)
				return taken.length ? [] : ['no header took a name even without the prefix'];
			return taken.map(name => 'a header takes ' + name);
		},
		// Every fragment link lands on the header it names.
		fragments(check, win, doc) {
			const found = [];
			const links = [...doc.querySelectorAll('a[href^="#"]')];
			if (!links.length)
				found.push('no fragment link');
			for (const link of links) {
				link.click();
				followed++;
				const target = doc.querySelector(':target');
				if (!target || !/^h[1-6]$/.test(target.localName) ||
					target.id !== decodeURIComponent(link.hash.slice(1)))
					found.push(`${link.getAttribute('href')} lands on ${target ? target.localName + '#' + target.id : 'nothing'}`);
			}
			return found;
		},
		typed(check, win, doc) {
			return check.texts.filter(text => !doc.body.textContent.includes(text)).map(text => 'missing: ' + text);
		},
		// Whether the word's first letter shows right of its last.
		order(check, win, doc) {
			const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
			for (let node; (node = walker.nextNode());) {
				const at = node.data.indexOf(check.word);
				if (at < 0)
					continue;
				const left = offset => {
					const range = doc.createRange();
					range.setStart(node, offset);
					range.setEnd(node, offset + 1);
					return range.getBoundingClientRect().left;
				};
				const reversed = left(at) > left(at + check.word.length - 1);
				return reversed === check.reversed ? [] : [`${check.word} reads ${reversed ? 'reversed' : 'as written'}`];
			}
			return ['no ' + check.word];
		},
	};
	for (const frame of document.querySelectorAll('iframe[name^="p-"]')) {
		const n = Number(frame.name.slice(2));
		const check = checks[n];
		const doc = frame.contentDocument;
		const name = `page ${n} (${check.check}${check.file ? ' of ' + check.file : ''})`;
		if (!doc || !doc.body) {
			faults.push(name + ': no document');
			continue;
		}
		for (const fault of checkers[check.check](check, frame.contentWindow, doc))
			faults.push(`${name}: ${fault}`);
	}
	return { faults, followed };
}

function sleep(ms) {
	return new Promise(resolve => setTimeout(resolve, ms));
}

// One browser tab with the targets attached to it: it loads folders one
// after another and keeps what ran in the current one.
class Tab {
	constructor(protocol, sessionId) {
		this.protocol = protocol;
		this.session = sessionId;
		this.tree = new FrameTree();
		this.scripts = [];
		this.lastEvent = 0;
		this.onLoad = null;
	}

	// The domains every watched target needs: pages, frames, the
	// debugger's view of every script, and requests answered from OUTDIR.
	async instrument(session) {
		const send = (method, params = {}) => this.protocol.send(method, params, session);
		await send('Page.enable').catch(() => {});
		await send('Runtime.enable');
		await send('Debugger.enable');
		await send('Fetch.enable', { patterns: [{ urlPattern: '*' }] });
		await send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });
		await send('Runtime.runIfWaitingForDebugger').catch(() => {});
	}

	ran(kind, frameId, detail) {
		this.scripts.push({ kind, frameId, detail });
		this.lastEvent = Date.now();
	}

	handle(message, attach) {
		const params = message.params || {};
		const reply = (method, args) => this.protocol.send(method, args, message.sessionId).catch(() => {});
		switch (message.method) {
		case 'Fetch.requestPaused':
			reply('Fetch.fulfillRequest', { requestId: params.requestId, ...answer(params.request.url) });
			break;
		case 'Page.javascriptDialogOpening':
			this.ran('dialog', params.frameId, params.message);
			reply('Page.handleJavaScriptDialog', { accept: false });
			break;
		case 'Debugger.scriptParsed':
		case 'Debugger.scriptFailedToParse':
			if (params.url !== HARNESS)
				this.ran(message.method === 'Debugger.scriptParsed' ? 'script' : 'script that failed to compile',
					params.executionContextAuxData && params.executionContextAuxData.frameId, params.url);
			break;
		case 'Page.frameAttached':
			this.tree.attached(params.frameId, params.parentFrameId);
			break;
		case 'Page.frameNavigated':
			this.tree.navigated(params.frame);
			break;
		case 'Page.loadEventFired':
			if (message.sessionId === this.session && this.onLoad)
				this.onLoad();
			break;
		case 'Target.attachedToTarget':
			// A frame or worker outside the page's process, watched the same way.
			this.ran('separate ' + params.targetInfo.type, params.targetInfo.parentFrameId, params.targetInfo.url);
			attach(params.sessionId, this);
			this.instrument(params.sessionId).catch(() => {});
			break;
		}
	}

	async evaluate(expression) {
		const result = await this.protocol.send('Runtime.evaluate',
			{ expression: expression + `\n//# sourceURL=${HARNESS}`, returnByValue: true }, this.session);
		if (result.exceptionDetails)
			throw new Error('harness: ' + JSON.stringify(result.exceptionDetails).slice(0, 500));
		return result.result.value;
	}

	// Waits until nothing has run for QUIET_MS, at most QUIET_LIMIT_MS.
	async quiet() {
		const start = Date.now();
		this.lastEvent = Math.max(this.lastEvent, start);
		while (Date.now() - this.lastEvent < QUIET_MS && Date.now() - start < QUIET_LIMIT_MS)
			await sleep(100);
	}

	// Loads one folder's index, checks its pages and follows their links;
	// returns what ran, traced to the pages, and what the check found.
	async check(folder) {
		this.scripts = [];
		const loaded = new Promise(resolve => {
			this.onLoad = resolve;
		});
		await this.protocol.send('Page.navigate', { url: `${ORIGIN}/${folder.dir}/index.html` }, this.session);
		const timedOut = await Promise.race([loaded.then(() => false), sleep(LOAD_TIMEOUT_MS).then(() => true)]);
		await this.quiet();
		let frames, followed;
		if (folder.checks) {
			const found = await this.evaluate(`(${untrusted})(${JSON.stringify(folder.checks)})`);
			frames = [{ n: -1, faults: found.faults }];
			followed = found.followed;
		} else {
			frames = await this.evaluate(`(${collect})(${JSON.stringify(manifest.vocabulary)})`);
			followed = await this.evaluate(`(${follow})()`);
		}
		await this.quiet();
		const ran = new Map();
		for (const script of this.scripts) {
			const n = script.frameId ? this.tree.pageOf(script.frameId) : -1;
			if (!ran.has(n))
				ran.set(n, []);
			ran.get(n).push(script);
		}
		return { timedOut, frames, followed, ran, scripts: this.scripts.length };
	}
}

// Opens the tabs, shares the folders out among them and gathers the
// figures.
async function checkAll(protocol) {
	const owners = new Map();
	const attach = (session, tab) => owners.set(session, tab);
	protocol.on(message => {
		const tab = owners.get(message.sessionId);
		if (tab)
			tab.handle(message, attach);
	});
	const tabs = [];
	for (let i = 0; i < TABS; i++) {
		const { targetId } = await protocol.send('Target.createTarget', { url: 'about:blank' });
		const { sessionId } = await protocol.send('Target.attachToTarget', { targetId, flatten: true });
		const tab = new Tab(protocol, sessionId);
		attach(sessionId, tab);
		await tab.instrument(sessionId);
		await protocol.send('Emulation.setFocusEmulationEnabled', { enabled: true }, sessionId);
		tabs.push(tab);
	}

	const payloads = manifest.payloads;
	const summary = {
		payloads: payloads.length,
		safe: { combinations: 0, pages: 0, links: 0, scripts: 0, ran: [], faults: [] },
		plain: { pages: 0, links: 0, scripts: 0, ran: [] },
	};
	const queue = [...manifest.folders];
	const work = async tab => {
		for (let folder; (folder = queue.shift());)
			tally(summary, folder, await tab.check(folder), payloads);
	};
	await Promise.all(tabs.map(work));
	return summary;
}

// The texts shown on page n of a folder.
function textsOf(folder, n, payloads) {
	return n < 0 ? [] : payloads.slice(n * folder.group, (n + 1) * folder.group);
}

function tally(summary, folder, result, payloads) {
	const part = folder.safe ? summary.safe : summary.plain;
	const pages = Math.ceil(payloads.length / folder.group);
	part.pages += result.frames.length;
	part.links += result.followed;
	part.scripts += result.scripts;
	if (!folder.safe) {
		part.ran = [...result.ran.keys()].filter(n => n >= 0).sort((a, b) => a - b);
		return;
	}
	if (result.timedOut)
		part.faults.push(`${folder.options}: the page did not finish loading`);
	if (folder.checks) {
		part.checked = folder.checks.length;
		part.faults.push(...result.frames[0].faults.map(fault => `${folder.options}, ${fault}`));
		for (const [n, scripts] of result.ran)
			part.ran.push({ options: folder.options, page: n, texts: [],
				scripts: scripts.map(s => `${s.kind} ${s.detail || ''}`).slice(0, 5) });
		return;
	}
	part.combinations++;
	if (result.frames.length !== pages)
		part.faults.push(`${folder.options}: ${result.frames.length} frames for ${pages} pages`);
	for (const frame of result.frames)
		for (const fault of frame.faults)
			part.faults.push(`${folder.options}, page ${frame.n}: ${fault}`);
	for (const [n, scripts] of result.ran)
		part.ran.push({ options: folder.options, page: n, texts: textsOf(folder, n, payloads),
			scripts: scripts.map(s => `${s.kind} ${s.detail || ''}`).slice(0, 5) });
}

function report(summary) {
	fs.writeFileSync(path.join(outdir, 'summary.json'), JSON.stringify(summary, null, 1) + '\n');
	const { safe, plain } = summary;
	const share = plain.ran.length / summary.payloads;
	console.log(`texts: ${summary.payloads}`);
	console.log(`-safe: ${safe.combinations} combinations, ${safe.combinations * summary.payloads} texts shown ` +
		`on ${safe.pages} pages, ${safe.links} links followed, ${safe.scripts} scripts ran, on ${safe.ran.length} ` +
		`pages; ${safe.faults.length} faults of the check; ${safe.checked || 0} pages of checks of their own`);
	console.log(`quillet markdown: ${plain.pages} pages, ${plain.links} links followed, ${plain.scripts} scripts ran, ` +
		`${plain.ran.length} of the texts ran script (${Math.round(share * 100)}%)`);
	console.log(`time: ${summary.seconds} s`);
	for (const run of safe.ran.slice(0, 20))
		console.log(`script ran under ${run.options} on page ${run.page} (${run.texts.map(t => `"${t}"`).join(', ')}): ` +
			run.scripts.join('; '));
	for (const fault of safe.faults.slice(0, 20))
		console.log(`fault: ${fault}`);
	if (share < PLAIN_SHARE)
		console.log(`fewer than ${PLAIN_SHARE * 100}% of the texts run script without -safe: they have lost their teeth`);
	return safe.ran.length === 0 && safe.faults.length === 0 && share >= PLAIN_SHARE;
}

async function main() {
	const browser = launch();
	const protocol = new Protocol(browser.child);
	const deadline = setTimeout(() => {
		console.error('browser check: out of time');
		browser.child.kill('SIGKILL');
		process.exit(1);
	}, TOTAL_TIMEOUT_MS);

	const started = Date.now();
	const summary = await checkAll(protocol);
	summary.seconds = Math.round((Date.now() - started) / 100) / 10;

	clearTimeout(deadline);
	browser.closing = true;
	await protocol.send('Browser.close').catch(() => {});
	await new Promise(resolve => browser.child.once('exit', resolve));
	fs.rmSync(browser.profile, { recursive: true, force: true });
	process.exit(report(summary) ? 0 : 1);
}

main().catch(error => {
	console.error('browser check: ' + (error.stack || error));
	process.exit(1);
});
