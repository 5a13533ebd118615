// Stands in for the peer's CLI entry: its RpcClient always starts `node <cliPath> --mode rpc
// [--provider P] [--model M] [args]`, so this runs the built oru (ORU_BIN) with those arguments on
// the same standard streams, passes signals on and ends with oru's exit code. When
// ORU_SHIM_EXIT_FILE is set, that code is also written there, for the test to read after the
// client stopped the process.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { constants } from 'node:os';

const child = spawn(process.env.ORU_BIN, process.argv.slice(2), { stdio: 'inherit' });
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => child.kill(signal));
}
child.on('error', (err) => {
  process.stderr.write(`oru_cli_shim: ${err.message}\n`);
  process.exit(127);
});
child.on('exit', (code, signal) => {
  const status = code ?? 128 + (constants.signals[signal] ?? 0);
  if (process.env.ORU_SHIM_EXIT_FILE) writeFileSync(process.env.ORU_SHIM_EXIT_FILE, `${status}\n`);
  process.exit(status);
});
