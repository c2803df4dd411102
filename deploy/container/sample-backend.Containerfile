# The sample backend of the pod (no part of the gateway): the program, the C and C++ libraries
# it links, its links file and the pod's helper for its probe. scripts/image stages the context.
FROM scratch
COPY --chown=0:0 root /
USER 10001:10001
ENTRYPOINT ["/usr/bin/sample-backend", "--links", "/etc/sample-backend/links.txt"]
