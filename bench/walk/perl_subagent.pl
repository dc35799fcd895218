#!/usr/bin/perl
# The Perl competitor: a NetSNMP::agent AgentX subagent serving the bench
# objects under one base OID from a sorted list, answering GET and GETNEXT
# by binary search.
#
#   perl_subagent.pl <agentx socket> <base OID> <objects.tsv>
use strict;
use warnings;
use NetSNMP::agent (':all');
use NetSNMP::ASN qw(ASN_INTEGER ASN_OCTET_STR ASN_UNSIGNED);
use NetSNMP::OID;
use NetSNMP::default_store (':all');

my ($socket, $base, $file) = @ARGV;
die "usage: perl_subagent.pl <agentx socket> <base OID> <objects.tsv>\n" unless defined $file;
$base =~ s/^\.//;

my (@keys, @oids, @types, @values);

# The first index whose key is >= $key (> $key when $after).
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

sub handler {
  my ($handler, $reg, $info, $requests) = @_;
  my $mode = $info->getMode();
  for (my $r = $requests; $r; $r = $r->next()) {
    my $key = pack('N*', $r->getOID()->to_array());
    if ($mode == MODE_GET) {
      my $i = lower_bound($key, 0);
      # No such object: left unanswered, the library says so.
      $r->setValue($types[$i], $values[$i]) if $i < @keys && $keys[$i] eq $key;
    } elsif ($mode == MODE_GETNEXT) {
      my $i = lower_bound($key, 1);
      if ($i < @keys) {
        $r->setOID($oids[$i]);
        $r->setValue($types[$i], $values[$i]);
      }
    }
  }
}

my $running = 1;
$SIG{TERM} = $SIG{INT} = sub { $running = 0 };
# NETSNMP_DS_AGENT_X_SOCKET (net-snmp/agent/ds_agent.h); the module does not export it.
netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, 1, $socket);
my $agent = NetSNMP::agent->new('Name' => 'perl_subagent', 'AgentX' => 1);
$agent->register('perl_subagent', ".$base", \&handler) or die "registration failed\n";
# The first call initialises the library; NetSNMP::OID objects made before
# it would initialise it under another name, without the AgentX socket.
$agent->agent_check_and_process(0);

# Sub-identifiers packed as 32-bit big-endian words compare as strings in
# OID order.
open(my $in, '<', $file) or die "$file: $!\n";
while (my $line = <$in>) {
  chomp $line;
  my ($rel, $kind, $value) = split /\t/, $line, 3;
  my $oid = "$base.$rel";
  push @keys, pack('N*', split(/\./, $oid));
  push @oids, NetSNMP::OID->new(".$oid");
  push @types, $kind eq 's' ? ASN_OCTET_STR : $kind eq 'u' ? ASN_UNSIGNED : ASN_INTEGER;
  push @values, $value;
}
close $in;

$agent->agent_check_and_process(1) while $running;
$agent->shutdown();
