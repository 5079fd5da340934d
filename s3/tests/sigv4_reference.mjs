// Reference signer for the signer's differential test: reads one request per
// line of standard input as JSON and prints, one per line, the Authorization
// value that the AWS SDK for JavaScript's Signature V4 signer gives it.
//
// Input: {"method", "target", "headers": [[name, value], ...], "region",
// "service", "time" (seconds since the epoch), "access_key_id",
// "secret_access_key", "session_token"}. The target is split into path and
// query here; query keys and values are percent-decoded, and the SDK encodes
// them again. The SDK is configured to sign what our signer signs: only
// host, x-amz-* and content-* headers, the path as sent, and the payload hash
// taken from x-amz-content-sha256.

import { createInterface } from 'node:readline';
import { SignatureV4 } from '@smithy/signature-v4';
import { Sha256 } from '@aws-crypto/sha256-js';

const signed = (name) => /^(x-amz-|host|content-)/i.test(name);

function split_target(target) {
  const question = target.indexOf('?');
  if (question < 0) return { path: target, query: {} };
  const query = {};
  for (const parameter of target.slice(question + 1).split('&')) {
    const equals = parameter.indexOf('=');
    // A bare parameter ("uploads") is an empty value: canonically "uploads=".
    const key = equals < 0 ? parameter : parameter.slice(0, equals);
    const value = equals < 0 ? '' : parameter.slice(equals + 1);
    const decoded = decodeURIComponent(key);
    if (Object.hasOwn(query, decoded)) throw new Error(`repeated query parameter ${decoded}`);
    query[decoded] = decodeURIComponent(value);
  }
  return { path: target.slice(0, question), query };
}

async function authorization(line) {
  const request = JSON.parse(line);
  const headers = {};
  const unsignable = new Set();
  let host = '';
  for (const [name, value] of request.headers) {
    if (Object.keys(headers).some((known) => known.toLowerCase() === name.toLowerCase())) {
      throw new Error(`repeated header ${name}`);
    }
    headers[name] = value;
    if (!signed(name)) unsignable.add(name.toLowerCase());
    if (name.toLowerCase() === 'host') host = value;
  }
  const { path, query } = split_target(request.target);
  const signer = new SignatureV4({
    credentials: {
      accessKeyId: request.access_key_id,
      secretAccessKey: request.secret_access_key,
      ...(request.session_token ? { sessionToken: request.session_token } : {}),
    },
    region: request.region,
    service: request.service,
    sha256: Sha256,
    uriEscapePath: false,
    applyChecksum: false,
  });
  const result = await signer.sign(
    { method: request.method, protocol: 'https:', hostname: host, path, query, headers },
    { signingDate: new Date(request.time * 1000), unsignableHeaders: unsignable },
  );
  const name = Object.keys(result.headers).find((key) => key.toLowerCase() === 'authorization');
  return result.headers[name];
}

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (line.trim() === '') continue;
  process.stdout.write(`${await authorization(line)}\n`);
}
