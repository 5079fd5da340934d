// Faults injected into the next matching requests.
//
// A fault is { match: {...}, count: N, skip: M, ...action }. The first fault
// whose match fits a request is taken: its first M fits pass untouched, the
// next N (count; -1 for every one) get the action; a used-up fault is dropped.
//
// match (every field optional; all given ones must fit):
//   operation  "GetObject", "UploadPart", ... or a list of them
//   method, bucket, key, key_prefix, part_number, query (a parameter name that
//   must be present), header (a header name that must be present)
//
// Actions that replace the reply (taken before the signature is checked):
//   error: "<S3 code>" [status, message, fields: {name: value}, in_200]
//   reset: true          close the connection with a TCP reset, no reply
//   drop: true           close the connection (no TLS close_notify), no reply
//   stall: true          wait until release_stalls (or the client leaves), then
//                        go on as usual; with stall_ms: wait that long instead
//   delay_ms: N          wait, then go on as usual
//   reply: { status, headers, body | body_base64 }
//   raw: "<bytes>" | raw_base64     write these bytes, then close the connection
// Actions that change a normal reply:
//   ignore_range: true   answer a ranged GET with the whole object (200)
//   connection_close: true
//   cut_body_after: N    send N body bytes, then close (no close_notify)
//   end_body_after: N    send N body bytes, then a clean TLS close
//   stall_body_after: N  send N body bytes, then nothing more
//   wrong_checksum / omit_checksum: true   the x-amz-checksum-sha256 echo of
//                        UploadPart or PutObject, or ChecksumSHA256 of
//                        CompleteMultipartUpload, is wrong / left out
//   body_padding: N      N spaces after an XML body (error replies included)
import { ERRORS } from './s3_xml.mjs';

const MATCH_FIELDS = new Set(['operation', 'method', 'bucket', 'key', 'key_prefix', 'part_number', 'query', 'header']);
const ACTION_FIELDS = {
  error: 'string',
  status: 'number',
  message: 'string',
  fields: 'object',
  in_200: 'boolean',
  reset: 'boolean',
  drop: 'boolean',
  stall: 'boolean',
  stall_ms: 'number',
  delay_ms: 'number',
  reply: 'object',
  raw: 'string',
  raw_base64: 'string',
  ignore_range: 'boolean',
  connection_close: 'boolean',
  cut_body_after: 'number',
  end_body_after: 'number',
  stall_body_after: 'number',
  wrong_checksum: 'boolean',
  omit_checksum: 'boolean',
  body_padding: 'number',
};
const REPLACING = ['error', 'reset', 'drop', 'stall', 'reply', 'raw', 'raw_base64'];

function validate(spec) {
  if (typeof spec !== 'object' || spec === null || Array.isArray(spec)) throw new Error('a fault is an object');
  const action = {};
  for (const [name, value] of Object.entries(spec)) {
    if (name === 'match' || name === 'count' || name === 'skip') continue;
    const type = ACTION_FIELDS[name];
    if (!type) throw new Error(`unknown fault field "${name}"`);
    if (typeof value !== type || value === null) throw new Error(`fault field "${name}" must be a ${type}`);
    if (type === 'number' && (!Number.isInteger(value) || value < 0))
      throw new Error(`fault field "${name}" must be a whole number >= 0`);
    action[name] = value;
  }
  if (Object.keys(action).length === 0) throw new Error('a fault needs an action');
  if (REPLACING.filter((name) => name in action && action[name] !== false).length > 1) {
    throw new Error(`a fault takes one of ${REPLACING.join(', ')}`);
  }
  if (action.error !== undefined && !ERRORS[action.error] && action.status === undefined) {
    throw new Error(`error "${action.error}" needs a status`);
  }
  const cuts = ['cut_body_after', 'end_body_after', 'stall_body_after'].filter((name) => name in action);
  if (cuts.length > 1) throw new Error('a fault takes one of cut_body_after, end_body_after, stall_body_after');
  const match = spec.match ?? {};
  if (typeof match !== 'object' || Array.isArray(match)) throw new Error('match is an object');
  for (const name of Object.keys(match)) {
    if (!MATCH_FIELDS.has(name)) throw new Error(`unknown match field "${name}"`);
  }
  const count = spec.count ?? 1;
  const skip = spec.skip ?? 0;
  if (!Number.isInteger(count) || count === 0 || count < -1)
    throw new Error('count is a whole number >= 1, or -1 for always');
  if (!Number.isInteger(skip) || skip < 0) throw new Error('skip is a whole number >= 0');
  return { match, count, skip, action };
}

function fits(match, request) {
  if (match.operation !== undefined) {
    const operations = Array.isArray(match.operation) ? match.operation : [match.operation];
    if (!operations.includes(request.operation)) return false;
  }
  if (match.method !== undefined && match.method.toUpperCase() !== request.method) return false;
  if (match.bucket !== undefined && match.bucket !== request.bucket) return false;
  if (match.key !== undefined && match.key !== request.key) return false;
  if (match.key_prefix !== undefined && !(request.key ?? '').startsWith(match.key_prefix)) return false;
  if (match.part_number !== undefined && String(match.part_number) !== request.query.partNumber) return false;
  if (match.query !== undefined && !(match.query in request.query)) return false;
  if (match.header !== undefined && request.headers[match.header.toLowerCase()] === undefined) return false;
  return true;
}

export class FaultTable {
  constructor() {
    this.faults = [];
    this.nextId = 1;
  }

  add(spec) {
    const fault = { id: this.nextId++, ...validate(spec) };
    this.faults.push(fault);
    return fault.id;
  }

  clear() {
    this.faults = [];
  }

  list() {
    return this.faults.map((f) => ({ id: f.id, match: f.match, count: f.count, skip: f.skip, ...f.action }));
  }

  // The action (with its id) for this request, or undefined.
  take(request) {
    for (const fault of this.faults) {
      if (!fits(fault.match, request)) continue;
      if (fault.skip > 0) {
        fault.skip--;
        continue;
      }
      if (fault.count > 0 && --fault.count === 0) this.faults = this.faults.filter((f) => f !== fault);
      return { id: fault.id, ...fault.action };
    }
    return undefined;
  }
}
