--TEST--
Cvssl\Options(uncleanCloseEndsReply): a TCP close after whole records ends the reply only when asked for; Reply::$cleanClose tells which end it was
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\{Client, Credentials, Options, ReplyEnd};

$credentials = Credentials::fromPemFile(cv_pki('client.pem'));
$ca = cv_pki('ca.pem');
$text = '<reply>' . str_repeat('0123456789', 20) . '</reply>';
$half = substr($text, 0, intdiv(strlen($text), 2));

/* A server that ends with close_notify, and one that sends half the reply
 * in whole records and then closes without it. */
$clean = new CvTestServer('fixed', ['--reply', $text]);
$cut = new CvTestServer('cut-fin', ['--reply', $text]);
$cases = [
	'close_notify' => [$clean, new Options(caFile: $ca)],
	'close_notify, unclean close accepted' => [$clean, new Options(caFile: $ca, uncleanCloseEndsReply: true)],
	'close_notify, first read' => [$clean, new Options(caFile: $ca, replyEnd: ReplyEnd::FirstRead)],
	'TCP close' => [$cut, new Options(caFile: $ca)],
	'TCP close, unclean close accepted' => [$cut, new Options(caFile: $ca, uncleanCloseEndsReply: true)],
];
foreach ($cases as $name => [$server, $options]) {
	try {
		$reply = (new Client($credentials, $options))->send('<r/>', '127.0.0.1', $server->port);
		echo "$name: ", $reply->body === $text ? 'whole reply' : ($reply->body === $half ? 'half the reply' : 'other reply'),
			', clean close ', var_export($reply->cleanClose, true), "\n";
	} catch (Cvssl\Exception $e) {
		echo "$name: ", cv_describe($e), "\n  ", cv_delivery($e->failure), "\n  partial body is half the reply: ",
			var_export($e->failure->partialBody === $half, true), "\n";
	}
}
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECTF--
close_notify: whole reply, clean close true
close_notify, unclean close accepted: whole reply, clean close true
close_notify, first read: whole reply, clean close false
TCP close: Cvssl\ReplyException code=ReplyTruncated(20) phase=%s: %s
  ReplyTruncated/%s: requestSent All, may have arrived true, partial body '<reply>%s'
  partial body is half the reply: true
TCP close, unclean close accepted: half the reply, clean close false
