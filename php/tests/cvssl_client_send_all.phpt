--TEST--
Cvssl\Client::sendAll(): each item gets its own outcome under its own key, made as send() makes it; the batch's time limit; unusable credentials fail every item without a throw
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\{Client, Credentials, Options, Reply};

function show(array $outcomes): void
{
	foreach ($outcomes as $key => $outcome) {
		echo var_export($key, true), ' => ', $outcome instanceof Reply
			? "Reply {$outcome->body}" : cv_delivery($outcome), "\n";
	}
}

function client(string $pem, float $timeout, bool $fastOpen = false): Client
{
	return new Client(Credentials::fromPemFile(cv_pki($pem)),
		new Options(caFile: cv_pki('ca.pem'), timeout: $timeout, tcpFastOpen: $fastOpen));
}

$text = '<reply>' . str_repeat('0123456789', 5) . '</reply>';
$fixed = new CvTestServer('fixed');
$silent = new CvTestServer('silent');
$cut = new CvTestServer('cut-fin', ['--reply', $text]);
$distrustful = new CvTestServer('fixed', ['--ca', cv_pki('other-ca.pem')]);
$refused = cv_closed_port();

/* One batch, five ends: a reply, a refused connection, a server that never
 * answers (each item's own limit), a reply cut by a TCP close, and a server
 * that refuses our certificate. Keys of both kinds, in the order given. */
send_stg('<r/>', cv_pki('client.pem'), '127.0.0.1', $fixed->port);
$client = client('client.pem', 1);
$outcomes = $client->sendAll([
	'ok' => ['<r/>', '127.0.0.1', $fixed->port],
	7 => ['request' => '<r/>', 'host' => '127.0.0.1', 'port' => $refused],
	'silent' => ['<r/>', '127.0.0.1', $silent->port],
	3 => ['port' => $cut->port, 'request' => '<r/>', 'host' => '127.0.0.1'],
	'distrustful' => ['<r/>', '127.0.0.1', $distrustful->port],
]);
show($outcomes);
/* The failures of a batch are no one's last error. */
var_dump(Cvssl\last_error());

/* Made as send() makes them. */
$reply = $client->send('<r/>', '127.0.0.1', $fixed->port);
$batchReply = $outcomes['ok'];
var_dump([$batchReply->body, $batchReply->protocol, $batchReply->cipher, $batchReply->cleanClose,
	$batchReply->peerCertificate] == [$reply->body, $reply->protocol, $reply->cipher, $reply->cleanClose,
	$reply->peerCertificate]);
try {
	$client->send('<r/>', '127.0.0.1', $refused);
} catch (Cvssl\ConnectException $e) {
	/* The same but for the phases' times. */
	$same = fn(Cvssl\Failure $f) => array_diff_key(get_object_vars($f), ['timings' => 0])
		+ ['mayHaveArrived' => $f->requestMayHaveArrived()];
	var_dump($same($e->failure) == $same($outcomes[7]));
}

/* The batch's own limit, one exchange at a time: the silent server holds
 * the first past it, and the second never starts. */
show(client('client.pem', 30)->sendAll(['held' => ['<r/>', '127.0.0.1', $silent->port],
	'late' => ['<r/>', '127.0.0.1', $fixed->port]], 1, 0.5));

/* A generator's keys; TCP Fast Open asked for (a plain connection where the
 * kernel or the path does not take it). */
$echo = new CvTestServer('echo', ['--fast-open']);
function items(int $port): Generator
{
	yield 'first' => ['<one/>', '127.0.0.1', $port];
	yield 10 => ['<two/>', '127.0.0.1', $port];
	yield '11' => ['<three/>', '127.0.0.1', $port];
}
show(client('client.pem', 10, true)->sendAll(items($echo->port), 2));

/* Credentials that cannot be used fail each item as send() would fail,
 * before anything is sent. */
show(client('client-mismatch.pem', 5)->sendAll(['a' => ['<r/>', '127.0.0.1', $fixed->port],
	'b' => ['<r/>', '127.0.0.1', $fixed->port]]));
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECTF--
'ok' => Reply <reply status="ok"/>
7 => Connect/Connect: requestSent None, may have arrived false, partial body ''
'silent' => Timeout/Read: requestSent All, may have arrived true, partial body ''
3 => ReplyTruncated/%s: requestSent All, may have arrived true, partial body '<reply>0123456789012345678901234'
'distrustful' => CertificateRejected/%s: requestSent %s, may have arrived false, partial body ''
NULL
bool(true)
bool(true)
'held' => Timeout/Read: requestSent All, may have arrived true, partial body ''
'late' => Timeout/None: requestSent None, may have arrived false, partial body ''
'first' => Reply <one/>
10 => Reply <two/>
11 => Reply <three/>
'a' => Credentials/Credentials: requestSent None, may have arrived false, partial body ''
'b' => Credentials/Credentials: requestSent None, may have arrived false, partial body ''
