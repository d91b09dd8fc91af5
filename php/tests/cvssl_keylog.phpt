--TEST--
cvssl.keylog_file: the TLS secrets of Client and send_stg() in a 0600 file of our own; any other file gets nothing and the Reply says why; never from a script or the environment
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';

$fixed = new CvTestServer('fixed');
$dir = sys_get_temp_dir() . '/cvssl_keylog_' . getmypid();
@mkdir($dir, 0700);
$log = "$dir/keys.log";
$open = "$dir/open.log";
foreach ([$log => 0600, $open => 0644] as $file => $mode) {
	file_put_contents($file, '');
	chmod($file, $mode);
}

/* One Client::send() and one send_stg() in a PHP of their own, with the key
 * log set as an administrator sets it; what the Reply warns of, and the
 * phpinfo() row. */
$script = sprintf('
	$c = new Cvssl\Client(Cvssl\Credentials::fromPemFile(cv_pki("client.pem")), new Cvssl\Options(caFile: cv_pki("ca.pem")));
	var_dump($c->send("<r/>", "127.0.0.1", %1$d)->warnings);
	var_dump(send_stg("<r/>", cv_pki("client.pem"), "127.0.0.1", %1$d));
	var_dump(ini_set("cvssl.keylog_file", "/tmp/elsewhere"));
	ob_start(); phpinfo(INFO_MODULES); preg_match("~^Key log => .*$~m", ob_get_clean(), $m); echo $m[0], "\n";',
	$fixed->port);
$env = getenv() + ['SSL_CERT_FILE' => cv_pki('ca.pem')];
echo cv_php($script, ['cvssl.keylog_file' => $log, 'cvssl.cafile' => cv_pki('ca.pem')], $env);
/* Two full handshakes' worth of TLS 1.3 secrets, each line labelled, with
 * the client random and the secret in hexadecimal. */
$lines = file($log, FILE_IGNORE_NEW_LINES);
var_dump(count(preg_grep('~^CLIENT_TRAFFIC_SECRET_0 [0-9a-f]{64} [0-9a-f]{64,}$~', $lines)));

echo cv_php($script, ['cvssl.keylog_file' => $open, 'cvssl.cafile' => cv_pki('ca.pem')], $env);
var_dump(filesize($open));

/* The environment alone turns nothing on. */
$before = filesize($log);
echo cv_php($script, ['cvssl.cafile' => cv_pki('ca.pem')], $env + ['SSLKEYLOGFILE' => $log]);
var_dump(filesize($log) === $before);

unlink($log);
unlink($open);
rmdir($dir);
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECTF--
array(0) {
}
string(20) "<reply status="ok"/>"
bool(false)
Key log => on: every TLS secret goes to cvssl.keylog_file, which lets anyone who reads it decrypt the traffic
exit 0
int(2)
array(1) {
  [0]=>
  string(%d) "The key log file %s/open.log is not used: its mode is 0644, not 0600"
}
string(20) "<reply status="ok"/>"
bool(false)
Key log => on: every TLS secret goes to cvssl.keylog_file, which lets anyone who reads it decrypt the traffic
exit 0
int(0)
array(0) {
}
string(20) "<reply status="ok"/>"
bool(false)
Key log => off
exit 0
bool(true)
