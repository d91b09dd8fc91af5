--TEST--
send_stg(): a libcvssl.so without the exchange function: a warning and an "<r_error>" text; the classes name the first function of theirs it lacks
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif(); ?>
--FILE--
<?php
/* A stand-in libcvssl.so that loads but lacks the exchange function: a link
 * to the C library this process already has mapped. A child PHP with this
 * extension finds it first on its library path. */
$maps = file_get_contents('/proc/self/maps');
preg_match('~\S*/libc\.so\.6$~m', $maps, $libc);
preg_match('~\S*/libcvphp\.so$~m', $maps, $ext);

$dir = __DIR__ . '/send_stg_loader_symbol.lib';
@mkdir($dir);
@unlink("$dir/libcvssl.so");
symlink($libc[0], "$dir/libcvssl.so");

$script = 'var_dump(send_stg("<r/>", "client.pem", "127.0.0.1", 443)); echo "the script goes on\n";'
	. ' try { (new Cvssl\Client(Cvssl\Credentials::fromPemFile("client.pem")))->send("<r/>", "127.0.0.1", 443); }'
	. ' catch (Cvssl\Exception $e) { echo $e->failure->code->name, ": ", $e->getMessage(), "\n"; }';
$proc = proc_open(
	[PHP_BINARY, '-n', '-d', 'extension=' . $ext[0], '-d', 'display_errors=stdout',
		'-d', 'log_errors=0', '-d', 'html_errors=0', '-r', $script],
	[1 => ['pipe', 'w'], 2 => ['pipe', 'w']],
	$pipes, null, ['LD_LIBRARY_PATH' => $dir]);
echo stream_get_contents($pipes[1]);
echo stream_get_contents($pipes[2]);
var_dump(proc_close($proc));
?>
--CLEAN--
<?php
$dir = __DIR__ . '/send_stg_loader_symbol.lib';
@unlink("$dir/libcvssl.so");
@rmdir($dir);
?>
--EXPECTF--
Warning: send_stg(): %slibc.so.6: undefined symbol: cv_send_timeout in Command line code on line 1
string(%d) "<r_error>%slibc.so.6: undefined symbol: cv_send_timeout</r_error>"
the script goes on
LoadFailed: %slibc.so.6: undefined symbol: cvssl_options_new
int(0)
