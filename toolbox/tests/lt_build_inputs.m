function [f, lambda, nbhd] = lt_build_inputs()
% One input per plug-in (in the order of lt_plugins), for comparing two
% builds of the plug-ins.
base = mod(magic(9), 7);
f = {base > 3, uint8(30 * base), uint16(9000 * base), base > 2, uint8(base + 200), uint16(base + 60000)};
map = 0.25 * (1 + mod(magic(9), 4));
lambda = {0.5, 0.02, 1e-4, map, map, map};
nbhd = larch_neighborhood(8);
end
