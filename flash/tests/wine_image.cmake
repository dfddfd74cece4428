# The firmware image of the Wine tests as Intel HEX text: a vector table, the
# marker with room for 8 characters, a line end; 63 bytes at 0x08000000.
# wine_image(PATH) writes it; wine_image_flash(SERIAL VAR) sets VAR to the
# first 64 flash bytes (hex) of a unit written with it under SERIAL (8
# characters), the rest of the page erased.
function(wine_image path)
    file(WRITE ${path} ":020000040800F2\n"
        ":1000000000200020010100085465726978205465C1\n"
        ":1000100063686E6F6C6F67792C20343139302C2017\n"
        ":1000200031323334353637380D0A77696E652066DC\n"
        ":0F00300069726D7761726520696D6167650D0A90\n"
        ":00000001FF\n")
endfunction()

function(wine_image_flash serial var)
    string(HEX "${serial}" hex)
    set(${var} "0020002001010008546572697820546563686e6f6c6f67792c20343139302c20${hex}0d0a77696e65206669726d7761726520696d6167650d0aff" PARENT_SCOPE)
endfunction()
