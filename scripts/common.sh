# Shared by the README's commands: Debian packages the project builds and tests with,
# and the options of the build trees the commands make for themselves.

# e2fsprogs: mkfs.ext2 and mkfs.ext4 make the small file systems some tests mount.
QUORV_PACKAGES=(cmake g++ make libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
                android-libboringssl-dev nlohmann-json3-dev e2fsprogs)

# Installs, with apt-get, only the packages that are not installed yet.
install_missing_packages() {
    local missing=()
    local package
    for package in "${QUORV_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "=== installing: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures the build tree $1 (further arguments: more cmake options) as the test and
# demo commands need it, whatever an earlier configuration left in its cache: tests and
# the test signing tool on, and the TEST-ONLY trust anchors the tests sign with. These
# trees are the commands' own; a tree a user configured (build/, say) is never touched.
configure_test_tree() {
    local dir=$1
    shift
    local keys="$root/testdata/keys"
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORV_BUILD_TESTS=ON \
        -DVELMOR_PUBKEY_PEM="$keys/velmor-test-pubkey.pem" \
        -DVELMOR_BUILTIN_CERTIFICATE_PEM="$keys/velmor-test-builtin-certificate.pem" \
        -DVELMOR_OBSOLETE_CERTIFICATE_PEM="$keys/velmor-test-obsolete-certificate.pem" \
        "$@"
}
