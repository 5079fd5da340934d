// ListObjectsV2 and ListObjects (v1): keys in UTF-8 byte order, with prefix,
// delimiter (common prefixes), max-keys and continuation tokens that name
// the last key or common prefix already returned.
import { S3Error, elements, formatIsoMillis } from './s3_xml.mjs';
import { uriEncode } from './s3_request.mjs';

// Listing for one handler (its store, replies and errors).
export class Lister {
  constructor(handler) {
    this.handler = handler;
    this.store = handler.store;
  }

  checkBucket(request) {
    this.handler.checkBucket(request);
  }

  // The listing parameters both list calls share.
  listParameters(request) {
    this.checkBucket(request);
    const q = request.query;
    const single = (name) => {
      const value = q[name];
      if (Array.isArray(value)) throw new S3Error('InvalidArgument', { message: `${name} was given more than once.` });
      return value;
    };
    const maxKeysText = single('max-keys');
    const encoding = single('encoding-type');
    if (maxKeysText !== undefined && !/^\d+$/.test(maxKeysText)) {
      throw new S3Error('InvalidArgument', {
        message: 'Provided max-keys not an integer or within integer range',
        fields: [
          ['ArgumentName', 'max-keys'],
          ['ArgumentValue', maxKeysText],
        ],
      });
    }
    if (encoding !== undefined && encoding !== 'url') {
      throw new S3Error('InvalidArgument', {
        message: 'Invalid Encoding Method specified in Request',
        fields: [
          ['ArgumentName', 'encoding-type'],
          ['ArgumentValue', encoding],
        ],
      });
    }
    return {
      single,
      encoding,
      prefix: single('prefix') ?? '',
      delimiter: single('delimiter') || undefined,
      maxKeys: Math.min(maxKeysText === undefined ? 1000 : Number(maxKeysText), 1000),
      enc: (text) => (encoding === 'url' ? uriEncode(text).replace(/%2F/g, '/') : text),
    };
  }

  // Up to maxKeys keys and common prefixes after `after` (and after every key
  // under afterPrefix, a common prefix already returned), in key order.
  collect(bucket, { prefix, delimiter, maxKeys }, after, afterPrefix) {
    const keys = this.store.sortedKeys(bucket);
    const afterBytes = Buffer.from(after, 'utf8');
    const prefixBytes = Buffer.from(prefix, 'utf8');
    let lo = 0;
    let hi = keys.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (Buffer.compare(Buffer.from(keys[mid], 'utf8'), afterBytes) <= 0) lo = mid + 1;
      else hi = mid;
    }
    const contents = [];
    const prefixes = [];
    let last;
    let truncated = false;
    for (let i = lo; i < keys.length; i++) {
      const key = keys[i];
      if (!key.startsWith(prefix)) {
        if (Buffer.compare(Buffer.from(key, 'utf8'), prefixBytes) > 0) break;
        continue;
      }
      let common;
      if (delimiter !== undefined) {
        const at = key.indexOf(delimiter, prefix.length);
        if (at >= 0) common = key.slice(0, at + delimiter.length);
      }
      if (common !== undefined && (common === afterPrefix || common === last?.prefix)) continue;
      if (contents.length + prefixes.length >= maxKeys) {
        truncated = maxKeys > 0;
        break;
      }
      if (common !== undefined) {
        prefixes.push(common);
        last = { after: key, prefix: common };
      } else {
        contents.push(this.store.head(bucket, key));
        last = { after: key };
      }
    }
    return { contents, prefixes, truncated, last };
  }

  listBody(found, enc) {
    return (
      found.contents
        .map(
          (meta) =>
            `<Contents>${elements([
              ['Key', enc(meta.key)],
              ['LastModified', formatIsoMillis(meta.lastModified)],
              ['ETag', meta.etag],
              ['Size', String(meta.size)],
              ['StorageClass', 'STANDARD'],
            ])}</Contents>`,
        )
        .join('') +
      found.prefixes.map((p) => `<CommonPrefixes>${elements([['Prefix', enc(p)]])}</CommonPrefixes>`).join('')
    );
  }

  listObjectsV2(request, res) {
    const params = this.listParameters(request);
    const { single, enc } = params;
    const token = single('continuation-token');
    const startAfter = single('start-after');
    // The token names the last key or common prefix already returned.
    let after = startAfter ?? '';
    let afterPrefix;
    if (token !== undefined) {
      let parsed;
      try {
        parsed = JSON.parse(Buffer.from(token, 'base64').toString('utf8'));
      } catch {
        /* refused below */
      }
      if (typeof parsed?.after !== 'string' || (parsed.prefix !== undefined && typeof parsed.prefix !== 'string')) {
        throw new S3Error('InvalidArgument', {
          message: 'The continuation token provided is incorrect',
          fields: [['ArgumentName', 'continuation-token']],
        });
      }
      after = parsed.after;
      afterPrefix = parsed.prefix;
    }
    const found = this.collect(request.bucket, params, after, afterPrefix);
    const inner =
      elements([
        ['Name', request.bucket],
        ['Prefix', enc(params.prefix)],
        ['StartAfter', startAfter === undefined ? undefined : enc(startAfter)],
        ['ContinuationToken', token],
        ['KeyCount', String(found.contents.length + found.prefixes.length)],
        ['MaxKeys', String(params.maxKeys)],
        ['Delimiter', params.delimiter === undefined ? undefined : enc(params.delimiter)],
        ['EncodingType', params.encoding],
        ['IsTruncated', String(found.truncated)],
        [
          'NextContinuationToken',
          found.truncated ? Buffer.from(JSON.stringify(found.last)).toString('base64') : undefined,
        ],
      ]) + this.listBody(found, enc);
    this.handler.sendXml(request, res, 200, this.handler.xmlDocument('ListBucketResult', inner));
  }

  listObjects(request, res) {
    const params = this.listParameters(request);
    const { enc } = params;
    const marker = params.single('marker') ?? '';
    // A marker that is a common prefix stands for every key under it.
    const afterPrefix = params.delimiter !== undefined && marker.endsWith(params.delimiter) ? marker : undefined;
    const found = this.collect(request.bucket, params, marker, afterPrefix);
    const nextMarker =
      found.truncated && params.delimiter !== undefined ? (found.last.prefix ?? found.last.after) : undefined;
    const inner =
      elements([
        ['Name', request.bucket],
        ['Prefix', enc(params.prefix)],
        ['Marker', enc(marker)],
        ['NextMarker', nextMarker === undefined ? undefined : enc(nextMarker)],
        ['MaxKeys', String(params.maxKeys)],
        ['Delimiter', params.delimiter === undefined ? undefined : enc(params.delimiter)],
        ['EncodingType', params.encoding],
        ['IsTruncated', String(found.truncated)],
      ]) + this.listBody(found, enc);
    this.handler.sendXml(request, res, 200, this.handler.xmlDocument('ListBucketResult', inner));
  }
}
