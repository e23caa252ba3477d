# Shared by the README's commands: Debian packages the project builds with.

QUORV_PACKAGES=(cmake g++ make libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
                android-libboringssl-dev nlohmann-json3-dev)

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
