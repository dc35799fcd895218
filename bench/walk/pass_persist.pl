#!/usr/bin/perl
# The pass_persist competitor: snmpd's pass_persist protocol on standard
# input and output, serving the bench objects under one base OID from a
# sorted list with binary search.
#
#   pass_persist.pl <base OID> <objects.tsv>
use strict;
use warnings;

my ($base, $file) = @ARGV;
die "usage: pass_persist.pl <base OID> <objects.tsv>\n" unless defined $file;
$base =~ s/^\.//;

my (@keys, @oids, @types, @values);
open(my $in, '<', $file) or die "$file: $!\n";
while (my $line = <$in>) {
  chomp $line;
  my ($rel, $kind, $value) = split /\t/, $line, 3;
  push @keys, pack('N*', split(/\./, "$base.$rel"));
  push @oids, ".$base.$rel";
  push @types, $kind eq 's' ? 'string' : $kind eq 'u' ? 'gauge' : 'integer';
  push @values, $value;
}
close $in;

sub lower_bound {
  my ($key, $after) = @_;
  my ($lo, $hi) = (0, scalar @keys);
  while ($lo < $hi) {
    my $mid = int(($lo + $hi) / 2);
    my $c = $key cmp $keys[$mid];
    if ($c > 0 || ($after && $c == 0)) { $lo = $mid + 1 } else { $hi = $mid }
  }
  return $lo;
}

$| = 1;
while (my $cmd = <STDIN>) {
  chomp $cmd;
  if ($cmd eq 'PING') { print "PONG\n"; next }
  my $oid = <STDIN>;
  last unless defined $oid;
  chomp $oid;
  if ($cmd eq 'set') { <STDIN>; print "not-writable\n"; next }
  $oid =~ s/^\.//;
  my $key = pack('N*', split(/\./, $oid));
  my $i;
  if ($cmd eq 'get') {
    $i = lower_bound($key, 0);
    undef $i unless $i < @keys && $keys[$i] eq $key;
  } elsif ($cmd eq 'getnext') {
    $i = lower_bound($key, 1);
    undef $i unless $i < @keys;
  }
  if (defined $i) { print "$oids[$i]\n$types[$i]\n$values[$i]\n" } else { print "NONE\n" }
}
