--TEST--
First Module: version, ini settings (cvssl.max_contexts checked at start-up) and the phpinfo() section
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
$ext = new ReflectionExtension('First Module');
var_dump($ext->getVersion() === phpversion('First Module') && preg_match('~^\d+\.\d+\.\d+$~', $ext->getVersion()));
var_dump($ext->getINIEntries());
foreach (['cvssl.cafile', 'cvssl.capath', 'cvssl.session_resumption', 'cvssl.max_contexts',
		'cvssl.expiry_warning_days', 'cvssl.keylog_file', 'cvssl.openssl_conf'] as $name) {
	$access = ini_get_all()[$name]['access'];
	echo $name, ': ', $access === INI_PERDIR ? 'per directory' : ($access === INI_SYSTEM ? 'system'
		: ($access === INI_ALL ? 'anywhere' : 'other')), "\n";
}

/* cvssl.max_contexts is a number of at least 1; PHP starts with the
 * default in place of any other. */
foreach (['0', '-3', 'many', '2'] as $value) {
	echo "-- cvssl.max_contexts=$value\n", cv_php('var_dump(ini_get("cvssl.max_contexts"));',
		['cvssl.max_contexts' => $value]);
}

ob_start();
phpinfo(INFO_MODULES);
$info = ob_get_clean();
preg_match('~^First Module => enabled$.*?^OpenSSL => .*?$~ms', $info, $m);
echo $m[0], "\n";
preg_match_all('~^cvssl\.\S+ => .*$~m', $info, $m);
echo implode("\n", $m[0]), "\n";
?>
--EXPECTF--
bool(true)
array(10) {
  ["cvssl.cafile"]=>
  string(0) ""
  ["cvssl.capath"]=>
  string(0) ""
  ["cvssl.session_resumption"]=>
  string(1) "1"
  ["cvssl.crl_file"]=>
  string(0) ""
  ["cvssl.crl_check"]=>
  string(3) "off"
  ["cvssl.ocsp"]=>
  string(3) "off"
  ["cvssl.max_contexts"]=>
  string(2) "64"
  ["cvssl.expiry_warning_days"]=>
  string(2) "30"
  ["cvssl.keylog_file"]=>
  string(0) ""
  ["cvssl.openssl_conf"]=>
  string(0) ""
}
cvssl.cafile: per directory
cvssl.capath: per directory
cvssl.session_resumption: per directory
cvssl.max_contexts: system
cvssl.expiry_warning_days: anywhere
cvssl.keylog_file: system
cvssl.openssl_conf: system
-- cvssl.max_contexts=0

Warning: Invalid "cvssl.max_contexts" setting: it must be at least 1 in Unknown on line 0
string(2) "64"
exit 0
-- cvssl.max_contexts=-3

Warning: Invalid "cvssl.max_contexts" setting: it must be at least 1 in Unknown on line 0
string(2) "64"
exit 0
-- cvssl.max_contexts=many

Warning: Invalid "cvssl.max_contexts" setting. Invalid quantity "many": no valid leading digits, interpreting as "0" for backwards compatibility in Unknown on line 0

Warning: Invalid "cvssl.max_contexts" setting: it must be at least 1 in Unknown on line 0
string(2) "64"
exit 0
-- cvssl.max_contexts=2
string(1) "2"
exit 0
First Module => enabled
Version => %d.%d.%d
libcvssl.so => loads
Library interface version => %d.%d.%d
Library version => Corvane International - version-3.0.005 Solaris 2.8, May 12, 2003
OpenSSL => OpenSSL %d.%d.%s
cvssl.cafile => no value => no value
cvssl.capath => no value => no value
cvssl.crl_check => off => off
cvssl.crl_file => no value => no value
cvssl.expiry_warning_days => 30 => 30
cvssl.keylog_file => no value => no value
cvssl.max_contexts => 64 => 64
cvssl.ocsp => off => off
cvssl.openssl_conf => no value => no value
cvssl.session_resumption => On => On
