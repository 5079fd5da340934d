// Checks the AWS Signature Version 4 of a request by signing it again with
// the AWS SDK's signer (@smithy/signature-v4 with @aws-crypto/sha256-js),
// using the client's own SignedHeaders and x-amz-date, and comparing the
// result with the client's Authorization header. Nothing of the signing
// algorithm is reimplemented here; this file only takes the request apart.
//
// Also keeps the credentials the server accepts: access key id -> secret,
// with an optional session token that may be marked expired.
import crypto from 'node:crypto';
import { Sha256 } from '@aws-crypto/sha256-js';
import {
  ALGORITHM_IDENTIFIER,
  SignatureV4,
  createScope,
  getCanonicalHeaders,
  getPayloadHash,
  prepareRequest,
} from '@smithy/signature-v4';
import { S3Error, formatIsoSeconds, parseAmzDate } from './s3_xml.mjs';

export const MAX_SKEW_MS = 15 * 60 * 1000;

export class CredentialStore {
  constructor() {
    this.keys = new Map(); // access key id -> { secret, sessionToken, expired }
  }

  // list: [{ access_key_id, secret_access_key, session_token?, expired? }]
  set(list, replace = true) {
    if (!Array.isArray(list)) throw new Error('credentials must be a list');
    const parsed = list.map((c) => {
      if (
        typeof c?.access_key_id !== 'string' ||
        !c.access_key_id ||
        /[\/\s,=]/.test(c.access_key_id) ||
        typeof c.secret_access_key !== 'string' ||
        !c.secret_access_key
      ) {
        throw new Error('each credential needs an access_key_id (no "/", ",", "=" or spaces) and a secret_access_key');
      }
      if (c.session_token !== undefined && (typeof c.session_token !== 'string' || !c.session_token)) {
        throw new Error('session_token must be a non-empty text');
      }
      return [c.access_key_id, { secret: c.secret_access_key, sessionToken: c.session_token, expired: !!c.expired }];
    });
    if (replace) this.keys.clear();
    for (const [id, entry] of parsed) this.keys.set(id, entry);
  }

  // Marks every credential with this session token expired (or not);
  // returns how many there were.
  setTokenExpired(token, expired) {
    let count = 0;
    for (const entry of this.keys.values()) {
      if (entry.sessionToken === token) {
        entry.expired = expired;
        count++;
      }
    }
    return count;
  }

  get(id) {
    return this.keys.get(id);
  }
}

// The pieces of "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...".
export function parseAuthorization(header) {
  if (!header.startsWith(ALGORITHM_IDENTIFIER + ' ')) return undefined;
  const fields = {};
  for (const part of header.slice(ALGORITHM_IDENTIFIER.length + 1).split(',')) {
    const eq = part.indexOf('=');
    if (eq < 0) return undefined;
    fields[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  if (!fields.Credential || !fields.SignedHeaders || !fields.Signature) return undefined;
  const scope = fields.Credential.split('/');
  if (scope.length !== 5) return undefined;
  return {
    accessKeyId: scope[0],
    date: scope[1],
    region: scope[2],
    service: scope[3],
    terminator: scope[4],
    signedHeaders: fields.SignedHeaders,
    signature: fields.Signature,
  };
}

function hexBytes(text) {
  return [...Buffer.from(text, 'utf8')].map((b) => b.toString(16).padStart(2, '0')).join(' ');
}

function malformed(detail, fields = []) {
  return new S3Error('AuthorizationHeaderMalformed', {
    message: `The authorization header is malformed; ${detail}`,
    fields,
  });
}

// Verifies one request. request: { method, host, canonicalPath, query (name ->
// value or values), headers (lower-case name -> value, repeats joined with
// ","), regionOfHost (or undefined) }. now: the server clock in ms.
// Returns { accessKeyId, sessionToken } or throws S3Error.
export async function verifyRequest(request, credentials, now) {
  const authorization = request.headers.authorization;
  if (authorization === undefined) {
    if ('X-Amz-Signature' in request.query || 'X-Amz-Credential' in request.query) {
      throw new S3Error('NotImplemented', { message: 'Presigned URLs are not served by this test server.' });
    }
    throw new S3Error('AccessDenied');
  }
  if (!authorization.startsWith(ALGORITHM_IDENTIFIER + ' ')) {
    throw new S3Error('InvalidRequest', {
      message: 'The authorization mechanism you have provided is not supported. Please use AWS4-HMAC-SHA256.',
    });
  }
  const auth = parseAuthorization(authorization);
  if (!auth) throw malformed('the Credential, SignedHeaders or Signature is missing or badly formed.');

  const entry = credentials.get(auth.accessKeyId);
  const token = request.headers['x-amz-security-token'];
  if (!entry || (entry.sessionToken !== undefined && token === undefined)) {
    throw new S3Error('InvalidAccessKeyId', { fields: [['AWSAccessKeyId', auth.accessKeyId]] });
  }
  if (token !== undefined) {
    if (entry.sessionToken === undefined || token !== entry.sessionToken) {
      throw new S3Error('InvalidToken', { fields: [['Token-0', token]] });
    }
    if (entry.expired) throw new S3Error('ExpiredToken', { fields: [['Token-0', token]] });
  }

  if (auth.terminator !== 'aws4_request') {
    throw malformed(`incorrect terminal "${auth.terminator}". This endpoint uses "aws4_request".`);
  }
  if (auth.service !== 's3') {
    throw malformed(`incorrect service "${auth.service}". This endpoint belongs to "s3".`);
  }
  if (request.regionOfHost !== undefined && auth.region !== request.regionOfHost) {
    throw malformed(`the region '${auth.region}' is wrong; expecting '${request.regionOfHost}'`, [
      ['Region', request.regionOfHost],
    ]);
  }

  const amzDate = request.headers['x-amz-date'];
  const signingDate = parseAmzDate(amzDate);
  if (!signingDate) {
    throw new S3Error('AccessDenied', { message: 'AWS authentication requires a valid Date or x-amz-date header' });
  }
  if (auth.date !== amzDate.slice(0, 8)) {
    throw malformed(
      `Invalid credential date "${auth.date}". This date is not the same as X-Amz-Date: "${amzDate.slice(0, 8)}".`,
    );
  }
  if (Math.abs(signingDate.getTime() - now) > MAX_SKEW_MS) {
    throw new S3Error('RequestTimeTooSkewed', {
      fields: [
        ['RequestTime', amzDate],
        ['ServerTime', formatIsoSeconds(now)],
        ['MaxAllowedSkewMilliseconds', String(MAX_SKEW_MS)],
      ],
    });
  }

  const signedNames = auth.signedHeaders.split(';');
  if (!signedNames.includes('host')) {
    throw malformed('the host header must be signed.');
  }
  const unsigned = Object.keys(request.headers)
    .filter((name) => name.startsWith('x-amz-') && !signedNames.includes(name))
    .sort();
  if (unsigned.length > 0) {
    throw new S3Error('AccessDenied', {
      message: 'There were headers present in the request which were not signed',
      fields: [['HeadersNotSigned', unsigned.join(', ')]],
    });
  }

  // The request as the signer sees it: only the headers the client signed.
  const headers = {};
  for (const name of signedNames) {
    if (request.headers[name] !== undefined) headers[name] = request.headers[name];
  }
  const toSign = {
    method: request.method,
    protocol: 'https:',
    hostname: request.host,
    path: request.canonicalPath,
    query: request.query,
    headers,
  };
  const signer = new SignatureV4({
    credentials: { accessKeyId: auth.accessKeyId, secretAccessKey: entry.secret },
    region: auth.region,
    service: 's3',
    sha256: Sha256,
    uriEscapePath: false,
    applyChecksum: false,
  });
  const signableHeaders = new Set(signedNames);
  const signed = await signer.sign(toSign, { signingDate, signableHeaders });
  const expected = parseAuthorization(signed.headers.authorization);
  const provided = Buffer.from(auth.signature, 'utf8');
  const computed = Buffer.from(expected.signature, 'utf8');
  const same =
    expected.signedHeaders === auth.signedHeaders &&
    provided.length === computed.length &&
    crypto.timingSafeEqual(provided, computed);
  if (!same) {
    // What the signer signed, for the reply (S3 sends these back).
    const prepared = prepareRequest(toSign);
    prepared.headers['x-amz-date'] = amzDate;
    const payloadHash = await getPayloadHash(prepared, Sha256);
    const canonicalRequest = signer.createCanonicalRequest(
      prepared,
      getCanonicalHeaders(prepared, undefined, signableHeaders),
      payloadHash,
    );
    const scope = createScope(auth.date, auth.region, 's3');
    const stringToSign = await signer.createStringToSign(amzDate, scope, canonicalRequest, ALGORITHM_IDENTIFIER);
    throw new S3Error('SignatureDoesNotMatch', {
      fields: [
        ['AWSAccessKeyId', auth.accessKeyId],
        ['StringToSign', stringToSign],
        ['SignatureProvided', auth.signature],
        ['StringToSignBytes', hexBytes(stringToSign)],
        ['CanonicalRequest', canonicalRequest],
        ['CanonicalRequestBytes', hexBytes(canonicalRequest)],
      ],
    });
  }
  return { accessKeyId: auth.accessKeyId, sessionToken: token };
}
