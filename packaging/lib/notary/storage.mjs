// The upload of a submission to the object storage that Apple's notary
// service names for it (an Amazon S3 bucket and object, with temporary
// credentials): one PUT, signed with AWS Signature Version 4 by the aws4
// package, the zip streamed from disk with its SHA-256 as the signed payload
// hash, so that the storage refuses any other bytes.
//
// Apple's bucket is in us-west-2 ("Customizing the notarization workflow"
// names notary-submissions-prod.s3.us-west-2.amazonaws.com beside the
// accelerated endpoint). A test replaces it with a path-style BASE/BUCKET/OBJECT.

import * as fs from 'node:fs';
import * as http from 'node:http';
import * as https from 'node:https';

import aws4 from 'aws4';

import { retryAfterMs, TransientError, transientStatus } from '../shared/retry.mjs';

export const STORAGE_REGION = 'us-west-2';
// No answer for this long while uploading is a failure, not a wait.
const IDLE_MS = 120_000;

// RFC 3986 percent-encoding of one path segment, as Signature V4 canonicalizes it.
export const encodeSegment = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);

// Where object `object` of `bucket` is PUT: { protocol, hostname, port, path }.
export function storageTarget({ bucket, object, storageUrl = null }) {
  const key = object.split('/').map(encodeSegment).join('/');
  if (storageUrl === null) {
    return { protocol: 'https:', hostname: `${bucket}.s3.${STORAGE_REGION}.amazonaws.com`, port: '', path: `/${key}` };
  }
  const base = new URL(storageUrl);
  return {
    protocol: base.protocol, hostname: base.hostname, port: base.port,
    path: `${base.pathname.replace(/\/+$/, '')}/${encodeSegment(bucket)}/${key}`,
  };
}

// The signed request for PUTting `size` bytes whose SHA-256 is `sha256`
// (hex) to `target` with `credentials` { accessKeyId, secretAccessKey,
// sessionToken }: options for http.request, Authorization included.
export function signedPut(target, { size, sha256, credentials, now = new Date() }) {
  const host = target.port ? `${target.hostname}:${target.port}` : target.hostname;
  const request = {
    method: 'PUT', protocol: target.protocol, hostname: target.hostname, port: target.port || undefined,
    path: target.path, service: 's3', region: STORAGE_REGION,
    headers: {
      Host: host,
      'Content-Type': 'application/zip',
      'Content-Length': String(size),
      'X-Amz-Content-Sha256': sha256,
      'X-Amz-Date': now.toISOString().replace(/[:-]|\.\d{3}/g, ''),
    },
  };
  return aws4.sign(request, {
    accessKeyId: credentials.accessKeyId, secretAccessKey: credentials.secretAccessKey, sessionToken: credentials.sessionToken,
  });
}

// Uploads `file` (`size` bytes, SHA-256 `sha256` in hex) as `object` of
// `bucket`. `progress(sent, size)` is called as it goes. Rejects with the
// storage's own words when it refuses, with a TransientError when the
// connection fails or stalls or the storage is busy (5xx, 429): each try is
// signed anew, as the signature's date must be recent.
export function uploadFile({ file, size, sha256, bucket, object, credentials, storageUrl = null, progress = () => {} }) {
  const target = storageTarget({ bucket, object, storageUrl });
  const options = signedPut(target, { size, sha256, credentials });
  const transport = target.protocol === 'http:' ? http : https;
  return new Promise((resolve, reject) => {
    const req = transport.request(options, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        if (res.statusCode >= 200 && res.statusCode < 300) {
          resolve();
          return;
        }
        const body = Buffer.concat(chunks).toString('utf8');
        const code = /<Code>([^<]*)<\/Code>/.exec(body)?.[1];
        const message = /<Message>([^<]*)<\/Message>/.exec(body)?.[1];
        const said = `the storage refused the upload: HTTP ${res.statusCode}${code ? ` ${code}` : ''}${message ? `: ${message}` : ''}`;
        reject(transientStatus(res.statusCode)
          ? new TransientError(said, { retryAfterMs: retryAfterMs(res.headers['retry-after']) })
          : new Error(said));
      });
      res.on('error', (err) => reject(new TransientError(`the storage's answer broke off: ${err.message}`)));
    });
    req.setTimeout(IDLE_MS, () => req.destroy(new Error(`the storage did not answer for ${IDLE_MS / 1000} s`)));
    req.on('error', (err) => reject(err.code === 'ENOENT' || err.code === 'EACCES'
      ? new Error(`cannot read ${file}: ${err.code}`)
      : new TransientError(`uploading to ${target.hostname} failed: ${err.message}`)));
    const stream = fs.createReadStream(file);
    let sent = 0;
    stream.on('data', (chunk) => {
      sent += chunk.length;
      progress(sent, size);
    });
    stream.on('error', (err) => req.destroy(err));
    stream.pipe(req);
  });
}
