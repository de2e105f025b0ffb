#!/usr/bin/env node
// The bundle bridge of Zarvo: one request on standard input, one response
// on standard output, then the process ends.
//   {"command": "readManifest", "params": {"manifestPath": ...}}
//   {"command": "getMcpConfig", "params": {"manifestPath", "extensionPath", "systemDirs", "userConfig"}}
// Answers {"success": true, "data": ...} or {"success": false, "error": ..., "stack": ...}.
// Unpacking is done by the back end itself; this script never writes files.
'use strict';

const fs = require('fs');
const path = require('path');

const MAX_REQUEST_BYTES = 4 * 1024 * 1024;
const MAX_MANIFEST_BYTES = 1024 * 1024;

function readManifest(manifestPath) {
  if (typeof manifestPath !== 'string' || manifestPath === '') throw new Error('manifestPath is required');
  const stat = fs.statSync(manifestPath);
  if (!stat.isFile()) throw new Error(`Manifest is not a file: ${manifestPath}`);
  if (stat.size > MAX_MANIFEST_BYTES) throw new Error(`Manifest is larger than ${MAX_MANIFEST_BYTES} bytes`);
  let manifest;
  try {
    manifest = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
  } catch (e) {
    throw new Error(`Manifest is not valid JSON: ${e.message}`);
  }
  if (manifest === null || typeof manifest !== 'object' || Array.isArray(manifest)) {
    throw new Error('Manifest is not a JSON object');
  }
  return manifest;
}

// The value of one option: what the user gave, else the manifest's default.
function optionValue(name, manifest, userConfig) {
  const options = (manifest.user_config && typeof manifest.user_config === 'object') ? manifest.user_config : {};
  const option = options[name];
  if (!option || typeof option !== 'object') throw new Error(`Unknown user_config option: ${name}`);
  let value = userConfig && Object.prototype.hasOwnProperty.call(userConfig, name) ? userConfig[name] : undefined;
  if (value === undefined || value === null) value = option.default;
  if (value === undefined || value === null) {
    if (option.required) throw new Error(`Missing required user_config option: ${name}`);
    value = '';
  }
  return { value, sensitive: option.sensitive === true };
}

// Replaces ${__dirname}, ${HOME} and the other folders, ${/} and
// ${user_config.NAME} in one text. `used` collects whether a sensitive option went in.
function substitute(text, ctx, used) {
  return text.replace(/\$\{([^}]*)\}/g, (whole, name) => {
    if (name === '__dirname') return ctx.extensionPath;
    if (name === '/') return path.sep;
    if (name.startsWith('user_config.')) {
      const { value, sensitive } = optionValue(name.slice('user_config.'.length), ctx.manifest, ctx.userConfig);
      if (sensitive) used.sensitive = true;
      return Array.isArray(value) ? value.map(String).join(' ') : String(value);
    }
    if (Object.prototype.hasOwnProperty.call(ctx.systemDirs, name)) return String(ctx.systemDirs[name]);
    return whole;
  });
}

function getMcpConfig(params) {
  const manifest = readManifest(params.manifestPath);
  const server = manifest.server;
  if (!server || typeof server !== 'object' || !server.mcp_config || typeof server.mcp_config !== 'object') {
    return null;
  }
  const config = server.mcp_config;
  if (typeof config.command !== 'string') return null;
  const ctx = {
    manifest,
    extensionPath: String(params.extensionPath || ''),
    systemDirs: params.systemDirs && typeof params.systemDirs === 'object' ? params.systemDirs : {},
    userConfig: params.userConfig && typeof params.userConfig === 'object' ? params.userConfig : null,
  };
  const ignored = {};
  const args = [];
  for (const arg of Array.isArray(config.args) ? config.args : []) {
    if (typeof arg !== 'string') continue;
    // A whole argument naming a multiple option expands to one argument per value.
    const whole = /^\$\{user_config\.([^}]+)\}$/.exec(arg);
    if (whole) {
      const { value } = optionValue(whole[1], manifest, ctx.userConfig);
      if (Array.isArray(value)) {
        for (const v of value) args.push(String(v));
        continue;
      }
    }
    args.push(substitute(arg, ctx, ignored));
  }
  const env = {};
  const sensitiveEnv = [];
  if (config.env && typeof config.env === 'object') {
    for (const [key, value] of Object.entries(config.env)) {
      const used = {};
      env[key] = substitute(String(value), ctx, used);
      if (used.sensitive) sensitiveEnv.push(key);
    }
  }
  // "sensitive_env" names the variables made from sensitive options, so that
  // the back end stores them whatever the variables are called.
  return { command: substitute(config.command, ctx, ignored), args, env, sensitive_env: sensitiveEnv };
}

function handle(request) {
  if (!request || typeof request !== 'object') throw new Error('Invalid request');
  const params = request.params || {};
  switch (request.command) {
    case 'readManifest':
      return readManifest(params.manifestPath);
    case 'getMcpConfig':
      return getMcpConfig(params);
    default:
      throw new Error(`Unknown command: ${request.command}`);
  }
}

function respond(response) {
  process.stdout.write(JSON.stringify(response));
}

const chunks = [];
let size = 0;
process.stdin.on('data', (chunk) => {
  size += chunk.length;
  if (size > MAX_REQUEST_BYTES) {
    respond({ success: false, error: 'Request too large' });
    process.exit(1);
  }
  chunks.push(chunk);
});
process.stdin.on('end', () => {
  try {
    const request = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    respond({ success: true, data: handle(request) });
  } catch (e) {
    respond({ success: false, error: e && e.message ? e.message : String(e), stack: e && e.stack ? e.stack : undefined });
  }
});
