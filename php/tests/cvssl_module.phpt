--TEST--
First Module: version, ini settings and the phpinfo() section
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
$ext = new ReflectionExtension('First Module');
var_dump($ext->getVersion() === phpversion('First Module') && preg_match('~^\d+\.\d+\.\d+$~', $ext->getVersion()));
var_dump($ext->getINIEntries());
foreach (['cvssl.cafile', 'cvssl.capath', 'cvssl.session_resumption'] as $name) {
	echo $name, ': ', ini_get_all()[$name]['access'] === INI_PERDIR ? 'per directory' : 'other', "\n";
}
ob_start();
phpinfo(INFO_MODULES);
preg_match('~^First Module => enabled$.*?^OpenSSL => .*?$~ms', ob_get_clean(), $m);
echo $m[0], "\n";
?>
--EXPECTF--
bool(true)
array(3) {
  ["cvssl.cafile"]=>
  string(0) ""
  ["cvssl.capath"]=>
  string(0) ""
  ["cvssl.session_resumption"]=>
  string(1) "1"
}
cvssl.cafile: per directory
cvssl.capath: per directory
cvssl.session_resumption: per directory
First Module => enabled
Version => %d.%d.%d
libcvssl.so => loads
Library version => Corvane International - version-3.0.005 Solaris 2.8, May 12, 2003
OpenSSL => OpenSSL %d.%d.%s
