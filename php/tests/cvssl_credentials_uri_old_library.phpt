--TEST--
Cvssl\Credentials::fromUri() with a libcvssl from before keys by URI: a load failure that names the version needed
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('cc'); ?>
--FILE--
<?php
/* A stand-in libcvssl.so 3.2 without keys by URI: the functions of the
 * second interface and the version. None but the version is asked anything
 * of substance. */
$dir = __DIR__ . '/cvssl_credentials_uri_old_library.lib';
@mkdir($dir);
$functions = ['cvssl_options_new', 'cvssl_options_free', 'cvssl_options_set_string', 'cvssl_options_set_bytes',
	'cvssl_options_set_long', 'cvssl_send', 'cvssl_reply_body', 'cvssl_reply_protocol', 'cvssl_reply_cipher',
	'cvssl_reply_resumed', 'cvssl_reply_seconds', 'cvssl_reply_free', 'cvssl_reply_peer_certificate_info',
	'cvssl_credentials_describe'];
file_put_contents("$dir/standin.c", implode('', array_map(fn($f) => "int $f(void) { return 19; }\n", $functions))
	. "unsigned long cvssl_version_num(void) { return 0x030200UL; }\n");
exec('cc -shared -fPIC -o ' . escapeshellarg("$dir/libcvssl.so") . ' ' . escapeshellarg("$dir/standin.c") . ' 2>&1',
	$out, $rc);
if ($rc !== 0) {
	echo "cc failed:\n", implode("\n", $out), "\n";
}

preg_match('~\S*/libcvphp\.so$~m', file_get_contents('/proc/self/maps'), $ext);
$script = 'try { Cvssl\Credentials::fromUri("pkcs11:token=t;object=k")->certificate();'
	. ' echo "no exception\n"; }'
	. ' catch (Cvssl\Exception $e) { $f = $e->failure; echo get_class($e), " ", $f->code->name, "/", $f->phase->name,'
	. ' " sent ", $f->requestSent->name, ": ", $e->getMessage(), "\n"; }';
$proc = proc_open([PHP_BINARY, '-n', '-d', 'extension=' . $ext[0], '-d', 'display_errors=stdout', '-r', $script],
	[1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, ['LD_LIBRARY_PATH' => $dir]);
echo stream_get_contents($pipes[1]), stream_get_contents($pipes[2]);
var_dump(proc_close($proc));
?>
--CLEAN--
<?php
$dir = __DIR__ . '/cvssl_credentials_uri_old_library.lib';
@unlink("$dir/libcvssl.so");
@unlink("$dir/standin.c");
@rmdir($dir);
?>
--EXPECT--
Cvssl\Exception LoadFailed/Load sent None: Cvssl\Credentials::fromUri() needs libcvssl 3.3 or newer, and the one loaded is 3.2.0
int(0)
