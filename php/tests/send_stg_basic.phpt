--TEST--
send_stg(): one transaction with the test server, reply returned as a string
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';

$fixed = new CvTestServer('fixed', ['--reply', '<reply status="ok" id="42"/>']);
var_dump(send_stg('<request id="42"/>', cv_pki('client.pem'), '127.0.0.1', $fixed->port));
/* The server certificate names localhost too; a second call loads the
 * library afresh and works the same. */
var_dump(send_stg('<request id="43"/>', cv_pki('client.pem'), 'localhost', $fixed->port));

/* The request reaches the server byte for byte. */
$echo = new CvTestServer('echo');
var_dump(send_stg("<q a='1'>caf\u{e9} & \"more\"</q>", cv_pki('client.pem'), '127.0.0.1', $echo->port));
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECT--
string(28) "<reply status="ok" id="42"/>"
string(28) "<reply status="ok" id="42"/>"
string(27) "<q a='1'>café & "more"</q>"
