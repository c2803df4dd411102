// A peer responder for the benchmark: the gateway's exchange written on Go's standard
// net/http/fcgi, to compare the responder with. It serves the listening socket that it gets as
// descriptor 0 (as spawn-fcgi starts it), every connection and request at once in goroutines.
//
// The exchange is the gateway's: a POST with a positive CONTENT_LENGTH N connects to the
// backend, reads up to N bytes of body (missing bytes stay zero), sends everything after the
// first '=' (a zero byte before it hides it) through byte N, a zero byte, shuts down its sending
// side and makes one read of at most 8192 bytes; a reply with "http" in it becomes a 301 to it
// without CR and LF, any other a 200 text/plain page of the reply up to its first zero byte.
// 405, 400 and 500 as the gateway's error pages. What the library refuses before the handler
// runs (no REQUEST_METHOD, a CONTENT_LENGTH that is not a plain number) is its own 500.
package main

import (
	"bytes"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/http/fcgi"
	"os"
)

// The backend's endpoint, fixed when it is built, as the gateway's is (bench/go_peer/build passes
// the build's): go build -ldflags "-X main.backendAddress=ADDRESS -X main.backendPort=PORT".
var (
	backendAddress = ""
	backendPort    = ""
)

const replyCapacity = 8192

func writeStatus(w http.ResponseWriter, code int) {
	w.Header().Set("Content-Type", "text/plain")
	w.WriteHeader(code)
	fmt.Fprintf(w, "%d %s\n", code, http.StatusText(code))
}

// upToZero is text up to its first zero byte, as the gateway's C strings end.
func upToZero(text []byte) []byte {
	if end := bytes.IndexByte(text, 0); end >= 0 {
		return text[:end]
	}
	return text
}

func serve(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		writeStatus(w, http.StatusMethodNotAllowed)
		return
	}
	n := r.ContentLength
	if n <= 0 {
		writeStatus(w, http.StatusBadRequest)
		return
	}
	// The connection comes before the body is read, as in the gateway.
	backend, err := net.Dial("tcp", net.JoinHostPort(backendAddress, backendPort))
	if err != nil {
		writeStatus(w, http.StatusInternalServerError)
		return
	}
	defer backend.Close()
	body := make([]byte, n+1)
	_, _ = io.ReadFull(r.Body, body[:n])
	start := 0
	if equals := bytes.IndexByte(upToZero(body), '='); equals >= 0 {
		start = equals + 1
	}
	_, _ = backend.Write(body[start:])
	_ = backend.(*net.TCPConn).CloseWrite()
	reply := make([]byte, replyCapacity)
	got, _ := backend.Read(reply)
	if got <= 0 {
		writeStatus(w, http.StatusInternalServerError)
		return
	}
	reply = upToZero(reply[:got])
	w.Header().Set("Content-Type", "text/plain")
	if bytes.Contains(reply, []byte("http")) {
		location := bytes.ReplaceAll(bytes.ReplaceAll(reply, []byte("\r"), nil), []byte("\n"), nil)
		w.Header().Set("Location", string(location))
		w.WriteHeader(http.StatusMovedPermanently)
		return
	}
	w.WriteHeader(http.StatusOK)
	_, _ = w.Write(reply)
}

func main() {
	if backendAddress == "" || backendPort == "" {
		fmt.Fprintln(os.Stderr, "go-peer: built without the backend's endpoint (use bench/go_peer/build)")
		os.Exit(2)
	}
	if err := fcgi.Serve(nil, http.HandlerFunc(serve)); err != nil {
		fmt.Fprintln(os.Stderr, "go-peer:", err)
		os.Exit(1)
	}
}
