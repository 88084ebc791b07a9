// A small client of the browser's DevTools protocol over a pipe
// (--remote-debugging-pipe: the browser reads commands on its descriptor 3
// and writes replies and events on 4, each message ending in a NUL byte).
// Needs nothing beyond Node itself.
'use strict';
const { spawn } = require('child_process');

class Browser {
  // Starts a headless browser with its profile in `profile` (a folder the
  // caller made and removes).
  constructor(executable, profile) {
    this.child = spawn(
      executable,
      [
        '--headless=new', '--no-sandbox', '--disable-gpu', '--remote-debugging-pipe', `--user-data-dir=${profile}`,
        '--no-first-run', '--no-default-browser-check', '--disable-extensions', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--disable-default-apps', '--mute-audio', '--hide-scrollbars',
        'about:blank',
      ],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    let buffered = Buffer.alloc(0);
    this.child.stdio[4].on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
        const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
        buffered = buffered.subarray(end + 1);
        if (message.id !== undefined && this.pending.has(message.id)) {
          const { resolve, reject, method } = this.pending.get(message.id);
          this.pending.delete(message.id);
          if (message.error) reject(new Error(`${method}: ${message.error.message}`));
          else resolve(message.result);
        } else if (message.method) {
          for (const listener of this.listeners) listener(message);
        }
      }
    });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    this.child.on('exit', () => {
      for (const { reject, method } of this.pending.values()) reject(new Error(`${method}: the browser exited`));
      this.pending.clear();
    });
  }

  // Sends a command (to a page when `session` is given) and waits for its reply.
  send(method, params = {}, session = undefined) {
    const id = this.nextId++;
    const message = { id, method, params };
    if (session) message.sessionId = session;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.child.stdio[3].write(JSON.stringify(message) + '\0');
    });
  }

  // Calls `listener` with every event from now on; returns the function that stops it.
  on(listener) {
    this.listeners.push(listener);
    return () => { this.listeners = this.listeners.filter((l) => l !== listener); };
  }

  // Waits for the first event that `match` accepts, at most `ms` milliseconds.
  waitFor(match, ms, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { stop(); reject(new Error(`timed out waiting for ${what}`)); }, ms);
      const stop = this.on((event) => {
        if (!match(event)) return;
        clearTimeout(timer);
        stop();
        resolve(event);
      });
    });
  }

  // Asks the browser to close, and kills it if it has not within a few seconds.
  async close() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.send('Browser.close').catch(() => {});
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

module.exports = { Browser };
