<?php
/*
 * The PHP side of the transaction benchmarks.
 *
 *   php php_variants.php VARIANT K PEM HOST PORT
 *
 * runs K transactions in a row in this one process, each timed with
 * hrtime(), and prints one duration in microseconds per line. VARIANT:
 *   send_stg         send_stg() of the libcvphp extension
 *   client           Cvssl\Client::send with the same PEM (one Client for the
 *                    run, the reply read to the server's close)
 *   client-fast-open the same with Options(tcpFastOpen: true)
 *   stream           stream_socket_client('tls://HOST:PORT') with the same
 *                    PEM, peer and name check, PHP's defaults otherwise
 *   stream-nodelay   the same with the socket option tcp_nodelay on
 *
 *   php php_variants.php paired K PEM HOST PORT BENCH
 *
 * runs K rounds of four transactions each, in an order that turns by one
 * every round: send_stg and Client::send here, cv_send ("c") and the
 * resumed limit ("e") in `BENCH stepped PEM HOST PORT` (transaction_bench),
 * which this process drives through a pipe and waits for. Every variant so
 * sees the same moment of the machine. One untimed round goes first (it
 * loads what each process loads once and gets the sessions). Prints one line
 * per timed transaction: "VARIANT WALL CPU", microseconds, the CPU time
 * (user and system) of the process that made the call.
 *
 *   php php_variants.php batch-send K PEM HOST PORT
 *   php php_variants.php batch-sendall K PEM HOST PORT CONCURRENCY
 *
 * one batch of K transactions after one untimed one: Client::send in a row,
 * or Client::sendAll with at most CONCURRENCY at once. Prints one line:
 * "K WALL_US CPU_US RESUMED RSS_KIB PEAK_RSS_KIB PHP_HEAP_KIB": the CPU
 * time of this process over the batch, the resident memory before it and
 * at its peak during it (VmHWM, reset before the batch where the kernel
 * allows it), and how far PHP's own allocations rose above what they were
 * before the batch (the replies' objects; the library allocates outside
 * PHP's heap).
 *
 * Trust comes from OpenSSL's default verify locations (SSL_CERT_FILE) for
 * every variant. A failed transaction ends the run with a message on
 * standard error and exit status 1.
 */

const REQUEST = '<request type="ping" id="1"/>';

function fail(string $message): void
{
	fwrite(STDERR, "php_variants.php: $message\n");
	exit(1);
}

function check_reply($reply, string $variant): void
{
	if (!is_string($reply) || $reply === '' || $reply[0] !== '<' || str_starts_with($reply, '<r_error>')) {
		fail("$variant: unexpected reply: " . var_export($reply, true));
	}
}

function stream_transaction(string $pem, string $host, int $port, bool $nodelay): string
{
	$options = [
		'ssl' => [
			'local_cert' => $pem,
			'verify_peer' => true,
			'verify_peer_name' => true,
			'peer_name' => 'localhost',
		],
	];
	if ($nodelay) {
		$options['socket'] = ['tcp_nodelay' => true];
	}
	$context = stream_context_create($options);
	$stream = stream_socket_client("tls://$host:$port", $errno, $errstr, 60,
		STREAM_CLIENT_CONNECT, $context);
	if ($stream === false) {
		fail("stream_socket_client: $errstr ($errno)");
	}
	if (fwrite($stream, REQUEST) !== strlen(REQUEST)) {
		fclose($stream);
		fail('fwrite failed');
	}
	$reply = fread($stream, 16384);
	fclose($stream);
	return is_string($reply) ? $reply : '';
}

/* CPU time of this process so far (user and system), in microseconds. */
function cpu_us(): float
{
	$u = getrusage();
	return $u['ru_utime.tv_sec'] * 1e6 + $u['ru_utime.tv_usec']
		+ $u['ru_stime.tv_sec'] * 1e6 + $u['ru_stime.tv_usec'];
}

/* A field of /proc/self/status in KiB (VmRSS, VmHWM), -1 when absent. */
function status_kib(string $field): int
{
	$status = @file_get_contents('/proc/self/status');
	if (is_string($status) && preg_match("/^$field:\\s+(\\d+) kB/m", $status, $m)) {
		return (int) $m[1];
	}
	return -1;
}

function client_send(Cvssl\Client $client, string $host, int $port, string $variant): Cvssl\Reply
{
	try {
		return $client->send(REQUEST, $host, $port);
	} catch (Cvssl\Exception $e) {
		fail("$variant: " . $e->getMessage());
	}
}

/* The paired variant: see the comment at the top. */
function run_paired(int $rounds, string $pem, string $host, int $port, string $bench): void
{
	$process = proc_open([$bench, 'stepped', $pem, $host, (string) $port],
		[0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => STDERR], $pipes);
	if ($process === false) {
		fail("cannot start $bench");
	}
	/* A step of the other process: its own wall and CPU time. */
	$remote = function (string $command) use ($pipes): array {
		if (fwrite($pipes[0], "$command\n") === false || fflush($pipes[0]) === false) {
			fail("$command: the benchmark program is gone");
		}
		$line = fgets($pipes[1]);
		if ($line === false || sscanf($line, '%f %f', $wall, $cpu) !== 2) {
			fail("$command: the benchmark program gave no answer");
		}
		return [$wall, $cpu];
	};
	$client = new Cvssl\Client(Cvssl\Credentials::fromPemFile($pem));
	$local = function (callable $call): array {
		$cpu = cpu_us();
		$start = hrtime(true);
		$call();
		return [(hrtime(true) - $start) / 1000, cpu_us() - $cpu];
	};
	$variants = [
		'send_stg' => fn () => $local(function () use ($pem, $host, $port) {
			check_reply(send_stg(REQUEST, $pem, $host, $port), 'send_stg');
		}),
		'client' => fn () => $local(function () use ($client, $host, $port) {
			check_reply(client_send($client, $host, $port, 'client')->body, 'client');
		}),
		'cv_send' => fn () => $remote('c'),
		'limit_resumed' => fn () => $remote('e'),
	];
	$names = array_keys($variants);
	$lines = [];
	for ($round = 0; $round <= $rounds; $round++) {
		for ($k = 0; $k < count($names); $k++) {
			$name = $names[($round + $k) % count($names)];
			[$wall, $cpu] = $variants[$name]();
			if ($round > 0) {
				$lines[] = sprintf("%s %.1f %.1f\n", $name, $wall, $cpu);
			}
		}
	}
	fclose($pipes[0]);
	fclose($pipes[1]);
	if (proc_close($process) !== 0) {
		fail("$bench stepped failed");
	}
	echo implode('', $lines);
}

/* The batch variants: see the comment at the top. */
function run_batch(string $variant, int $count, string $pem, string $host, int $port, int $concurrency): void
{
	$client = new Cvssl\Client(Cvssl\Credentials::fromPemFile($pem));
	client_send($client, $host, $port, $variant);  // loads the context, gets a session
	$items = [];
	if ($variant === 'batch-sendall') {
		for ($i = 0; $i < $count; $i++) {
			$items[] = [REQUEST, $host, $port];
		}
	}
	/* Resets VmHWM to the resident size now (Linux 4.0 on). */
	@file_put_contents('/proc/self/clear_refs', '5');
	$rss = status_kib('VmRSS');
	memory_reset_peak_usage();
	$heap = memory_get_usage();
	$cpu = cpu_us();
	$start = hrtime(true);
	if ($variant === 'batch-send') {
		$replies = [];
		for ($i = 0; $i < $count; $i++) {
			$replies[] = client_send($client, $host, $port, $variant);
		}
	} else {
		$replies = $client->sendAll($items, $concurrency);
	}
	$wall = (hrtime(true) - $start) / 1000;
	$cpu = cpu_us() - $cpu;
	if (count($replies) !== $count) {
		fail("$variant: " . count($replies) . " outcomes for $count transactions");
	}
	$resumed = 0;
	foreach ($replies as $i => $reply) {
		if (!$reply instanceof Cvssl\Reply) {
			$what = $reply instanceof Cvssl\Failure ? $reply->message : get_debug_type($reply);
			fail("$variant: transaction $i failed: $what");
		}
		check_reply($reply->body, $variant);
		$resumed += $reply->resumed ? 1 : 0;
	}
	printf("%d %.0f %.0f %d %d %d %d\n", $count, $wall, $cpu, $resumed, $rss, status_kib('VmHWM'),
		intdiv(memory_get_peak_usage() - $heap, 1024));
}

$usage = "usage: php php_variants.php send_stg|client|client-fast-open|stream|stream-nodelay K PEM HOST PORT\n"
	. "       php php_variants.php paired K PEM HOST PORT BENCH\n"
	. "       php php_variants.php batch-send K PEM HOST PORT\n"
	. "       php php_variants.php batch-sendall K PEM HOST PORT CONCURRENCY\n";
if ($argc < 6) {
	fwrite(STDERR, $usage);
	exit(2);
}
[, $variant, $count, $pem, $host, $port] = $argv;
$count = (int) $count;
$port = (int) $port;
if ($count < 1 || $port < 1 || $port > 65535) {
	fail('bad count or port');
}
$extra = array_slice($argv, 6);
$expected = ['paired' => 1, 'batch-sendall' => 1];
if (!in_array($variant, ['send_stg', 'client', 'client-fast-open', 'stream', 'stream-nodelay',
		'paired', 'batch-send', 'batch-sendall'], true) || count($extra) !== ($expected[$variant] ?? 0)) {
	fwrite(STDERR, $usage);
	exit(2);
}
if (in_array($variant, ['send_stg', 'paired'], true) && !function_exists('send_stg')) {
	fail('send_stg() is missing: load the libcvphp extension');
}

if ($variant === 'paired') {
	run_paired($count, $pem, $host, $port, $extra[0]);
	exit(0);
}
if ($variant === 'batch-send' || $variant === 'batch-sendall') {
	$concurrency = $variant === 'batch-sendall' ? (int) $extra[0] : 1;
	if ($concurrency < 1) {
		fail('bad concurrency');
	}
	run_batch($variant, $count, $pem, $host, $port, $concurrency);
	exit(0);
}

$client = null;
if ($variant === 'client') {
	$client = new Cvssl\Client(Cvssl\Credentials::fromPemFile($pem));
} elseif ($variant === 'client-fast-open') {
	$client = new Cvssl\Client(Cvssl\Credentials::fromPemFile($pem), new Cvssl\Options(tcpFastOpen: true));
}
$times = [];
for ($i = 0; $i < $count; $i++) {
	$start = hrtime(true);
	if ($variant === 'send_stg') {
		$reply = send_stg(REQUEST, $pem, $host, $port);
	} elseif ($client !== null) {
		$reply = $client->send(REQUEST, $host, $port)->body;
	} else {
		$reply = stream_transaction($pem, $host, $port, $variant === 'stream-nodelay');
	}
	$times[] = (hrtime(true) - $start) / 1000;
	check_reply($reply, $variant);
}
foreach ($times as $us) {
	printf("%.1f\n", $us);
}
