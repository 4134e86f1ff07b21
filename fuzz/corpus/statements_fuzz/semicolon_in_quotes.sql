update kv set u = 'a;b' where k = 1; update kv as `x;y` set `x;y`.v = 2;
