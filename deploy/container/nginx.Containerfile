# nginx for the pod: the build host's Debian nginx and the libraries it links, copied as they
# are, its configuration for the pod (nginx.conf here) and the pod's helper for its probe.
# scripts/image stages the context.
FROM scratch
COPY --chown=0:0 root /
USER 10001:10001
ENTRYPOINT ["/usr/sbin/nginx", "-c", "/etc/nginx/nginx.conf", "-e", "stderr", "-g", "daemon off;"]
