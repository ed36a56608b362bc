'use strict';
// Lets a desktop application tell the launcher whether it started.
//
// The launcher names a status file in TAVRIN_DESKTOP_READY_FILE and polls it.
// It must never see half a report, so every report is written to a private
// temporary file in the same folder and renamed over the status file: rename
// within one folder is atomic, the reader sees either the old file or the new.
//
// The launcher removes the status folder once it has its answer (or gave up
// waiting), while the application runs on. A report after that has nobody to
// read it; it must not cost the application its life, so nothing here throws.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const READY_FILE_ENV = 'TAVRIN_DESKTOP_READY_FILE';

function writeAll(fd, buffer) {
  let offset = 0;
  while (offset < buffer.length) {
    offset += fs.writeSync(fd, buffer, offset, buffer.length - offset);
  }
}

// The status folder (or a folder above it) is gone: the launcher has finished.
function launcherGone(err) {
  return err.code === 'ENOENT' || err.code === 'ENOTDIR';
}

function writeFile(target, data) {
  const tmp = path.join(
    path.dirname(target),
    `.${path.basename(target)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);
  // 'wx' is O_CREAT|O_EXCL: never write through a file or link someone else
  // put there. Node opens every fd close-on-exec.
  const fd = fs.openSync(tmp, 'wx', 0o600);
  let renamed = false;
  try {
    try {
      writeAll(fd, data);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, target);
    renamed = true;
  } finally {
    if (!renamed) {
      try { fs.unlinkSync(tmp); } catch { /* already gone; the original error matters */ }
    }
  }
}

// True when the report was written for the launcher to read; false when no
// launcher listens: none started the app, or it has finished and removed the
// status folder. Any other failure also gives false, with one line on
// standard error (the launcher's log) saying why.
function writeStatus(status) {
  const target = process.env[READY_FILE_ENV];
  if (!target) return false;
  try {
    writeFile(target, Buffer.from(JSON.stringify(status) + '\n', 'utf8'));
    return true;
  } catch (err) {
    if (!launcherGone(err)) {
      try {
        process.stderr.write(`tavrin-ready: could not write ${target}: ${err.message}\n`);
      } catch { /* no standard error either */ }
    }
    return false;
  }
}

// The app bundle (the NAME.app folder holding Contents) above `file`, or null.
function bundleAbove(file) {
  for (let dir = path.dirname(file); dir !== path.dirname(dir); dir = path.dirname(dir)) {
    if (dir.endsWith('.app') && fs.existsSync(path.join(dir, 'Contents'))) return dir;
  }
  return null;
}

// The launcher starts the app in its data folder; an app that moves into its
// own bundle (a framework's standalone server does) writes its files there,
// which breaks the signature of the installed copy on macOS and fails where
// the bundle is read-only (App Translocation). Said once, on standard error:
// the launcher's log.
function warnIfInsideBundle() {
  try {
    const cwd = fs.realpathSync(process.cwd());
    for (const file of [process.argv[1], __filename]) {
      if (!file) continue;
      const bundle = bundleAbove(fs.realpathSync(file));
      if (bundle !== null && (cwd === bundle || cwd.startsWith(bundle + path.sep))) {
        process.stderr.write(`tavrin-ready: warning: the working folder ${cwd} is inside the app bundle ` +
          `${bundle}: files written there break the app's signature, and fail where macOS runs the app ` +
          'from a read-only place; write in the data folder, where the launcher started the app\n');
        return;
      }
    }
  } catch { /* a warning must never cost the report */ }
}

function reportReady() {
  warnIfInsideBundle();
  return writeStatus({ ready: true });
}

function describe(message) {
  if (message instanceof Error) message = message.message || String(message);
  const text = message === undefined || message === null ? '' : String(message);
  // An empty error would read as "no error" to the launcher.
  return text.trim() === '' ? 'unknown error' : text;
}

function reportError(message) {
  return writeStatus({ ready: false, error: describe(message) });
}

module.exports = { reportReady, reportError, READY_FILE_ENV };
