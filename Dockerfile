# The plover kit on any system with Docker: the commands (plover-sim, plover-hex, plover-card,
# plover-app), the bootloader image and the application kit, installed in /opt/plover of a
# Debian image with clang/lld 14 and CMake, as scripts/setup.sh maker sets a machine up.
#
#   docker build -t plover .
#   docker run --rm -v "$PWD":/work -u "$(id -u):$(id -g)" plover plover-app new hello hello
#   docker run --rm -v "$PWD/hello":/work -u "$(id -u):$(id -g)" plover sh -c 'cmake -S . -B build && cmake --build build'
#   docker run --rm -v "$PWD/hello":/work -u "$(id -u):$(id -g)" plover plover-hex check build/HELLO.HEX
#
# The whole build with the tests (Chromium and Node.js too): docker build --build-arg KIND=test
# -t plover-test . && docker run --rm plover-test bash scripts/test.sh
FROM debian:bookworm
ARG KIND=maker
WORKDIR /src/plover
COPY scripts/setup.sh scripts/setup.sh
RUN bash scripts/setup.sh "$KIND" && rm -rf /var/lib/apt/lists/*
COPY . .
RUN if [ "$KIND" = maker ]; then \
      cmake --preset maker && cmake --build build && cmake --install build --prefix /opt/plover && rm -rf build; \
    fi
ENV PATH=/opt/plover/bin:$PATH
WORKDIR /work
CMD ["plover-sim", "--help"]
