# The gateway as a FastCGI responder: the static gateway and the pod's helper (the launcher
# that puts the socket on descriptor 0, and the probes), nothing else. scripts/image stages
# the context.
FROM scratch
COPY --chown=0:0 cgi-gateway cgi-gateway-pod /
# The socket's folder, the mount point of the volume that the web server's container shares.
COPY --chown=10001:10001 run /run
USER 10001:10001
# A worker per CPU the container may use: its CPU limit, when it has one.
ENV GATEWAY_WORKERS=auto
ENTRYPOINT ["/cgi-gateway-pod", "launch", "/run/cgi-gateway/fcgi.sock", "/cgi-gateway"]
