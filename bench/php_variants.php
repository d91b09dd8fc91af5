<?php
/*
 * The PHP side of the transaction benchmark: K transactions in a row in this
 * one process, each timed with hrtime(), one duration in microseconds per
 * line on standard output.
 *
 *   php php_variants.php VARIANT K PEM HOST PORT
 *
 * VARIANT:
 *   send_stg         send_stg() of the libcvphp extension
 *   client           Cvssl\Client::send with the same PEM (one Client for the
 *                    run, the reply read to the server's close)
 *   stream           stream_socket_client('tls://HOST:PORT') with the same
 *                    PEM, peer and name check, PHP's defaults otherwise
 *   stream-nodelay   the same with the socket option tcp_nodelay on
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

if ($argc !== 6) {
	fwrite(STDERR, "usage: php php_variants.php send_stg|client|stream|stream-nodelay K PEM HOST PORT\n");
	exit(2);
}
[, $variant, $count, $pem, $host, $port] = $argv;
$count = (int) $count;
$port = (int) $port;
if ($count < 1 || $port < 1 || $port > 65535) {
	fail('bad count or port');
}
if ($variant === 'send_stg' && !function_exists('send_stg')) {
	fail('send_stg() is missing: load the libcvphp extension');
}
if (!in_array($variant, ['send_stg', 'client', 'stream', 'stream-nodelay'], true)) {
	fail("unknown variant $variant");
}

$client = $variant === 'client' ? new Cvssl\Client(Cvssl\Credentials::fromPemFile($pem)) : null;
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
