<?php
/*
 * soak.php: many send_stg() calls in one PHP process, with the process's
 * open descriptors, resident memory and PHP's own memory use measured along
 * the way. bench/soak.sh runs it against the test server and judges the
 * figures.
 *
 *   php -d extension=libcvphp.so soak.php CALLS WARMUP PEM HOST PORT
 *
 * Every call sends "<soak n=N/>" to a server in echo mode; a call fails when
 * the reply is not exactly that request. Prints, after 0 calls, after WARMUP
 * calls and after CALLS calls:
 *   measure label=start calls=0 fds=F rss_kib=R php_kib=M failed=0
 * and a last line "done calls=C failed=N". The first failure's text goes to
 * standard error.
 */

/* Entries of /proc/self/fd, less the one that reading the folder opens. */
function open_fds(): int
{
	$entries = scandir('/proc/self/fd');
	if ($entries === false) {
		return -1;
	}
	return count(array_diff($entries, ['.', '..'])) - 1;
}

/* VmRSS from /proc/self/status, in KiB. */
function resident_kib(): int
{
	$status = file_get_contents('/proc/self/status');
	if ($status !== false && preg_match('/^VmRSS:\s*(\d+)/m', $status, $m)) {
		return (int) $m[1];
	}
	return -1;
}

function measure(string $label, int $calls, int $failed): void
{
	printf("measure label=%s calls=%d fds=%d rss_kib=%d php_kib=%d failed=%d\n",
		$label, $calls, open_fds(), resident_kib(), intdiv(memory_get_usage(), 1024), $failed);
	fflush(STDOUT);
}

function count_arg(string $text): int
{
	if (preg_match('/^[0-9]+$/', $text) !== 1) {
		fprintf(STDERR, "soak.php: not a count: %s\n", $text);
		exit(2);
	}
	return (int) $text;
}

if ($argc !== 6) {
	fprintf(STDERR, "usage: php soak.php CALLS WARMUP PEM HOST PORT\n");
	exit(2);
}
$calls = count_arg($argv[1]);
$warmup = count_arg($argv[2]);
[$pem, $host, $port] = [$argv[3], $argv[4], count_arg($argv[5])];
if ($warmup > $calls) {
	fprintf(STDERR, "soak.php: WARMUP is larger than CALLS\n");
	exit(2);
}
if (!function_exists('send_stg')) {
	fprintf(STDERR, "soak.php: send_stg() is missing: load the extension libcvphp\n");
	exit(2);
}

$failed = 0;
measure('start', 0, $failed);
if ($warmup === 0) {
	measure('warmup', 0, $failed);
}
for ($n = 1; $n <= $calls; $n++) {
	$request = "<soak n=$n/>";
	$reply = send_stg($request, $pem, $host, $port);
	if ($reply !== $request) {
		if ($failed === 0) {
			fprintf(STDERR, "call %d failed: %s\n", $n, $reply);
		}
		$failed++;
	}
	if ($n === $warmup) {
		measure('warmup', $n, $failed);
	}
}
measure('end', $calls, $failed);
printf("done calls=%d failed=%d\n", $calls, $failed);
