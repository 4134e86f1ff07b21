UPDATE kv SET u = 'u49' WHERE k = 271 -- note;UPDATE kv SET u = 'u60' WHERE k = 807;
