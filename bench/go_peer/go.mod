module cgi-gateway/bench/go_peer

go 1.19
