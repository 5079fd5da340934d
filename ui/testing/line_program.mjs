// Clients of the test programs that the browser tests drive by JSON lines. A
// request goes to the program's standard input as one object with an "id" of
// its own; the program answers {"id":N,"ok":true,"result":...} or
// {"id":N,"ok":false,"error":...} on standard output, in the order its
// requests end, after one first line of its own (its ports, its launch URL)
// that `firstLine` picks out. Standard error, and standard output's lines that
// are not JSON objects (a log with no file of its own), collect in `output`.
// A program that ends by itself fails its requests under way and later ones
// at once; one that ends by a signal or with an error code, before close() or
// at it, fails close(). A crash is then told as a crash, not as whatever the
// page showed once its tool was gone.
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';

export class LineProgram {
  constructor(file, args, { firstLine, env } = {}) {
    this.name = path.basename(file);
    this.child = spawn(file, args, { stdio: ['pipe', 'pipe', 'pipe'], env });
    this.pending = new Map();
    this.nextId = 1;
    this.output = '';
    // How the program ended ("SIGSEGV", "exit code 1"), once it has.
    this.ending = null;
    this.failed = false;
    this.killed = false;
    this.told = false;
    // Writing to a program that has ended: its end tells why.
    this.child.stdin.on('error', () => {});
    this.child.stderr.on('data', (d) => {
      this.output += d;
    });
    this.exited = new Promise((resolve) =>
      this.child.on('exit', (code, signal) => {
        this.ending = signal || 'exit code ' + code;
        this.failed = signal !== null || code !== 0;
        for (const waiter of this.pending.values()) waiter.reject(this.endError());
        this.pending.clear();
        this.noFirst(this.endError());
        resolve(code);
      }),
    );
    this.first = new Promise((resolve, reject) => {
      this.onFirst = resolve;
      this.noFirst = reject;
      // A program that cannot start fails the test, which still cleans up.
      this.child.on('error', (error) => {
        reject(error);
        this.child.emit('exit', null);
      });
    });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch (error) {
        message = null;
      }
      if (!message || typeof message !== 'object') {
        this.output += line + '\n';
        return;
      }
      if (firstLine(message)) {
        this.onFirst(message);
        return;
      }
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      if (message.ok) waiter.resolve(message.result === undefined ? message : message.result);
      else waiter.reject(new Error(message.error));
    });
  }

  endError() {
    return new Error(`${this.name} ended (${this.ending})`);
  }

  write(fields) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      if (this.ending) {
        reject(this.endError());
        return;
      }
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(JSON.stringify({ id, ...fields }) + '\n');
    });
  }

  // The end of input ends the program; one that does not end is killed.
  async close() {
    this.child.stdin.end();
    const timer = setTimeout(() => {
      this.killed = true;
      this.child.kill('SIGKILL');
    }, 10000);
    await this.exited;
    clearTimeout(timer);
    // Told once, also when the test closes it before its cleanup does.
    if (this.failed && !this.killed && !this.told) {
      this.told = true;
      throw this.endError();
    }
  }
}

// A page program (ui/testing/page_program.h): `ready` is the launch URL
// of its first line, `send` one command by name.
export class PageProgram extends LineProgram {
  constructor(file, args, options = {}) {
    super(file, args, { ...options, firstLine: (m) => m.event === 'ready' });
    this.ready = this.first.then((m) => m.url);
  }

  send(cmd, fields = {}) {
    return this.write({ cmd, ...fields });
  }
}
