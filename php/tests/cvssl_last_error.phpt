--TEST--
Cvssl\last_error() after send_stg(); cvssl.cafile for send_stg() and Client without SSL_CERT_FILE
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';

$fixed = new CvTestServer('fixed');
$pem = cv_pki('client.pem');

var_dump(Cvssl\last_error());
var_dump(send_stg('<r/>', $pem, '127.0.0.1', $fixed->port), Cvssl\last_error());
$port = cv_closed_port();
$reply = send_stg('<r/>', $pem, '127.0.0.1', $port);
$failure = Cvssl\last_error();
var_dump($reply, $failure->code, $failure->phase, $failure->legacyText === $reply,
	$failure->address === "127.0.0.1:$port", $failure->message !== '');
send_stg('<r/>', $pem, '127.0.0.1', $fixed->port);
var_dump(Cvssl\last_error());

/* The ini settings are per directory: a script cannot change them. */
var_dump(ini_set('cvssl.cafile', cv_pki('ca.pem')), ini_get('cvssl.cafile'));

/* A PHP without SSL_CERT_FILE in its environment, as under a web server
 * that does not pass it on: send_stg() and a Client without Options
 * verify the server with cvssl.cafile. */
$env = ['LD_LIBRARY_PATH' => getenv('LD_LIBRARY_PATH'), 'CV_TEST_PKI' => getenv('CV_TEST_PKI')];
$bytes = new CvTestServer('bytes', ['--bytes', '20000']);
$script = <<<PHP
	var_dump(getenv('SSL_CERT_FILE'));
	\$reply = send_stg('<r/>', cv_pki('client.pem'), '127.0.0.1', $fixed->port);
	var_dump(\$reply, Cvssl\\last_error()?->code);
	try {
		echo (new Cvssl\\Client(Cvssl\\Credentials::fromPemFile(cv_pki('client.pem'))))
			->send('<r/>', '127.0.0.1', $fixed->port)->body, "\\n";
	} catch (Cvssl\\Exception \$e) {
		echo cv_describe(\$e), "\\n";
	}
	/* At most one record, as without the setting. */
	var_dump(strlen(send_stg('<r/>', cv_pki('client.pem'), '127.0.0.1', $bytes->port)));
	PHP;
foreach (['none' => [], 'test CA' => ['cvssl.cafile' => cv_pki('ca.pem')],
		'other CA' => ['cvssl.cafile' => cv_pki('other-ca.pem')]] as $what => $ini) {
	echo "-- $what\n", cv_php($script, $ini, $env);
}
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECTF--
NULL
string(20) "<reply status="ok"/>"
NULL
string(69) "<r_error>Unable to connect to server. connect() returned=-1</r_error>"
enum(Cvssl\ErrorCode::Connect)
enum(Cvssl\Phase::Connect)
bool(true)
bool(true)
bool(true)
NULL
bool(false)
string(0) ""
-- none
bool(false)
string(%d) "<r_error>Unable to connect to SSL server. SSL_Error=%d</r_error>"
enum(Cvssl\ErrorCode::PeerVerification)
Cvssl\PeerVerificationException code=PeerVerification(9) phase=handshake: %s
int(%d)
exit 0
-- test CA
bool(false)
string(20) "<reply status="ok"/>"
NULL
<reply status="ok"/>
int(16384)
exit 0
-- other CA
bool(false)
string(%d) "<r_error>Unable to connect to SSL server. SSL_Error=%d</r_error>"
enum(Cvssl\ErrorCode::PeerVerification)
Cvssl\PeerVerificationException code=PeerVerification(9) phase=handshake: %s
int(%d)
exit 0
