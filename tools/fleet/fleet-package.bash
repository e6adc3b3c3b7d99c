# fleet_package PACK TEMPLATE: in the current folder, the package the fleet rehearsals run: a KS600
# image (both capacities) and a KN900 image, packed into TEMPLATE as ./package. Shared by
# tests/checks/fleet.sh and tools/fleet/measure.sh, so the check and the figure rehearse the same.
fleet_package() {
  local pack=$1 template=$2
  "$pack" sim-image --model "KESTREL KS600*" --revision KS6R0200 --ext-revision S6R0200 --out ks600.bin
  "$pack" sim-image --model "KESTREL KN900*" --revision KN9R0300 --out kn900.bin
  cat > release.json <<'JSON'
{ "builder": "QA", "version": "v2.0.0.0", "title": "Kestrel SSD Update", "model": "KESTREL",
  "options": {"bWindowsFlash": true, "bNFlashAuto": true, "bReBoot": true},
  "images": [{"file": "ks600.bin", "NEW_FW": "KS6R0200", "FW_EXT": "S6R0200",
              "constraints": [{"CMODEL": "KESTREL KS600 512GB", "START": "KS6R01", "END": "KS6R02"},
                              {"CMODEL": "KESTREL KS600 1TB", "START": "KS6R01", "END": "KS6R02"}]},
             {"file": "kn900.bin", "NEW_FW": "KN9R0300",
              "constraints": [{"CMODEL": "KESTREL KN900 1TB", "START": "KN9R01", "END": "KN9R03"}]}] }
JSON
  "$pack" build --template "$template" --manifest release.json --out package >/dev/null
}
