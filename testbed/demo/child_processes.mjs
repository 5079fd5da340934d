// The demo's child processes: each in a process group of its own (so that
// what it forks ends with it and a terminal's Ctrl+C reaches only the
// launcher), its standard error kept in a log file, its first JSON line on
// standard output taken as its announcement, and every one of them carrying
// a marker variable in its environment, which its own children inherit, so
// that whatever is left after a stop can be found in the process table.
//
// Stopping a child closes its standard input (the testbed's servers end
// when it ends), sends SIGTERM to its group, waits, and only then kills the
// group.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

export const kDemoMarker = 'DXQ_DEMO_FOLDER';

// The processes whose environment carries the marker with this value, as
// [{pid, command}], from /proc. Processes this account may not read are
// not ours and are skipped.
export function markedProcesses(marker) {
  const wanted = `${kDemoMarker}=${marker}`;
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${entry}/environ`, 'latin1');
    } catch {
      continue;
    }
    if (!environ.split('\0').includes(wanted)) continue;
    let command = '';
    try {
      command = fs.readFileSync(`/proc/${entry}/cmdline`, 'latin1').split('\0').join(' ').trim();
    } catch {}
    // A zombie has no command line and no environment left to read; one
    // that is still listed here is alive.
    found.push({ pid: Number(entry), command });
  }
  return found;
}

// The live processes of a process group (a zombie is no longer alive).
function groupMembers(pgid) {
  const members = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
    } catch {
      continue;
    }
    // pid (comm) state ppid pgrp ...: comm may hold blanks and brackets.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields[0] !== 'Z' && Number(fields[2]) === pgid) members.push(Number(entry));
  }
  return members;
}

export class Child {
  constructor(name, argv, { env, cwd, logFolder, stdin = 'pipe', onLine }) {
    this.name = name;
    this.argv = argv;
    this.logFile = path.join(logFolder, `${name}.log`);
    const log = fs.openSync(this.logFile, 'a');
    this.proc = spawn(argv[0], argv.slice(1), { env, cwd, detached: true, stdio: [stdin, 'pipe', log] });
    fs.closeSync(log);
    this.pid = this.proc.pid;
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => resolve({ code, signal }));
      this.proc.on('error', (error) => resolve({ code: null, signal: null, error }));
    });
    this.announcement = new Promise((resolve, reject) => {
      const lines = readline.createInterface({ input: this.proc.stdout });
      let announced = false;
      lines.on('line', (line) => {
        if (onLine) onLine(line);
        if (announced) return;
        try {
          const value = JSON.parse(line);
          if (value && typeof value === 'object' && !Array.isArray(value)) {
            announced = true;
            resolve(value);
          }
        } catch {}
      });
      this.exited.then((end) => {
        if (!announced)
          reject(new Error(`${name} ended before it announced itself (${describeEnd(end)}): ${this.logTail()}`));
      });
    });
    // An unobserved rejection must not end the launcher: the caller that
    // waits on the announcement sees it.
    this.announcement.catch(() => {});
    this.done = false;
    this.exited.then(() => {
      this.done = true;
    });
  }

  // The last lines of the child's standard error.
  logTail(lines = 15) {
    try {
      return fs.readFileSync(this.logFile, 'utf8').trimEnd().split('\n').slice(-lines).join('\n');
    } catch {
      return '';
    }
  }

  signalGroup(signal) {
    try {
      process.kill(-this.pid, signal);
      return true;
    } catch {
      return false;
    }
  }

  // Ends the child and its group: input closed and SIGTERM, SIGKILL after
  // graceMs. Resolves with how the child ended.
  async stop(graceMs = 15000) {
    if (this.proc.stdin && !this.proc.stdin.destroyed) this.proc.stdin.end();
    if (!this.done) this.signalGroup('SIGTERM');
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), graceMs);
    });
    let end = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (end === null) {
      this.signalGroup('SIGKILL');
      end = await this.exited;
    }
    // What the child forked into its group and left behind goes too, and
    // is waited for: a killed process stays in the table until it is gone.
    for (let tries = 0; tries < 100 && groupMembers(this.pid).length > 0; ++tries) {
      this.signalGroup('SIGKILL');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return end;
  }
}

export function describeEnd(end) {
  if (!end) return 'still running';
  if (end.error) return end.error.message;
  return end.signal ? `signal ${end.signal}` : `exit code ${end.code}`;
}
