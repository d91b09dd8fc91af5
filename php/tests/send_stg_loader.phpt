--TEST--
send_stg(): libcvssl.so not found: a warning and an "<r_error>" text, and the script goes on
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('no-library'); ?>
--ENV--
LD_LIBRARY_PATH=
--FILE--
<?php
$reply = send_stg('<r/>', 'client.pem', '127.0.0.1', 443);
var_dump($reply);
echo "the script goes on\n";
?>
--EXPECTF--
Warning: send_stg(): libcvssl.so: cannot open shared object file: No such file or directory in %s on line %d
string(89) "<r_error>libcvssl.so: cannot open shared object file: No such file or directory</r_error>"
the script goes on
