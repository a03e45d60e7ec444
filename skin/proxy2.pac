// Kelmor's proxy auto-configuration: the BBS goes through Kelmor, everything
// else goes straight out. Kelmor puts its own address into the PROXY line
// when it serves this file. Keep the two suffixes the same as bbs_suffix1
// and bbs_suffix2 in kelmor.ini.
function FindProxyForURL(url, host) {
    if (dnsDomainIs(host, ".bbs.test") || dnsDomainIs(host, ".bbs2.test"))
        return "PROXY KELMOR_SERVER_IP:1121";
    return "DIRECT";
}
